#pragma once

// Datagrams bound for the relay, gathered while a loop turn runs and then sent
// together: one sendmmsg call carries many of them. Each datagram is copied
// in whole (header, remote, payload), so the receive buffer it came from can
// be used again at once.

#include "engine/datagram_formats.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class UpstreamQueue {
public:
    // Datagrams sent in one call.
    static constexpr std::size_t SEND_BATCH = 64;
    // Past either bound the queue counts as full: its producers wait.
    static constexpr std::size_t MAX_DATAGRAMS = 1024;
    static constexpr std::size_t MAX_BYTES = 4u << 20;
    // Buffer space kept once the queue is empty; a burst's extra is released.
    static constexpr std::size_t KEPT_BYTES = 256u << 10;

    explicit UpstreamQueue(const sockaddr_in& destination);

    void push(const UpstreamHeader& header, std::string_view payload);
    bool empty() const { return next_ == entries_.size(); }
    bool full() const { return entries_.size() - next_ >= MAX_DATAGRAMS || arena_.size() >= MAX_BYTES; }
    std::size_t waiting() const { return entries_.size() - next_; }
    std::size_t capacity_bytes() const { return arena_.capacity(); }

    struct Sent {
        std::size_t datagrams = 0;
        std::size_t payload_bytes = 0;  // the payloads alone, without the headers
        std::size_t failed = 0;    // dropped: the socket refused them
        bool would_block = false;  // the socket is full; the rest waits
    };
    // Sends what is waiting, in order, without blocking.
    Sent send(int fd);

    // Drops everything waiting.
    void clear();

private:
    struct Entry {
        std::size_t offset;
        std::size_t size;
        std::size_t payload_size;
    };
    void release_if_empty();

    sockaddr_in destination_;
    std::string arena_;
    std::vector<Entry> entries_;
    std::size_t next_ = 0;  // first entry not sent yet
    std::vector<iovec> iovecs_;
    std::vector<mmsghdr> headers_;
};

}  // namespace qm
