#pragma once

// Datagrams bound for the relay, gathered while a loop turn runs and then sent
// together: one sendmmsg call carries many of them (where the system has
// one), and with segmented sends each run of equal-size datagrams in it is
// one message. Each datagram is copied in whole (header, remote, payload),
// end to end with the one before, so the receive buffer it came from can be
// used again at once and a run is one buffer.
//
// The queue's memory is bounded: its producers take from their sockets only
// as many datagrams as room() says, each counted at the largest size one may
// have, so the bytes held never pass MAX_BYTES, also while the relay socket
// refuses to take any.

#include "engine/formats/datagram_formats.hpp"
#include "engine/io/segmented_batch.hpp"
#include "platform/socket_headers.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class UpstreamQueue {
public:
    // Messages sent in one call: as many datagrams without segmented sends,
    // up to MAX_SEGMENTS times as many with them.
    static constexpr std::size_t SEND_BATCH = 64;
    // Neither bound is ever passed: see room().
    static constexpr std::size_t MAX_DATAGRAMS = 1024;
    static constexpr std::size_t MAX_BYTES = 4u << 20;
    // Buffer space kept once the queue is empty; a burst's extra is released.
    static constexpr std::size_t KEPT_BYTES = 256u << 10;

    explicit UpstreamQueue(const sockaddr_in& destination);

    // Where the datagrams go from the next send on, those waiting included.
    void set_destination(const sockaddr_in& destination) { destination_ = destination; }

    // Runs of equal-size datagrams go as segmented sends while this is on
    // (off when made). A send the kernel refuses turns it off by itself.
    void set_segmented(bool on) { segmented_ = on; }
    bool segmented() const { return segmented_; }

    // Copies the framed datagram in. False, copying nothing, when header and
    // payload together are more than one UDP datagram can carry.
    bool push(const UpstreamHeader& header, std::string_view payload);
    bool empty() const { return next_ == entries_.size(); }
    std::size_t waiting() const { return entries_.size() - next_; }
    // How many more datagrams may be pushed, each taken to be MAX_DATAGRAM
    // bytes; 0 while the queue is full. Pure arithmetic: no system call.
    std::size_t room() const
    {
        const std::size_t by_count = MAX_DATAGRAMS - std::min(MAX_DATAGRAMS, entries_.size());
        const std::size_t by_bytes = (MAX_BYTES - std::min(MAX_BYTES, arena_.size())) / MAX_DATAGRAM;
        return std::min(by_count, by_bytes);
    }

    // The memory held: the bytes of the datagrams not released yet (those
    // sent stay until the queue has emptied), and the buffer behind them.
    std::size_t bytes() const { return arena_.size(); }
    std::size_t capacity_bytes() const { return arena_.capacity(); }
    // The most bytes and datagrams held at once since the queue was made.
    std::size_t peak_bytes() const { return peak_bytes_; }
    std::size_t peak_datagrams() const { return peak_datagrams_; }

    struct Sent {
        std::size_t datagrams = 0;
        std::size_t payload_bytes = 0;  // the payloads alone, without the headers
        std::size_t failed = 0;    // dropped: the socket refused them
        bool would_block = false;  // the socket is full; the rest waits
        std::size_t messages = 0;  // the calls' messages that carried them
        // The error number of a segmented send the kernel refused: from then
        // on every datagram is a message of its own, and none was lost.
        int segmentation_refused = 0;
    };
    // Sends what is waiting, in order, without blocking.
    Sent send(native_socket fd);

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
    std::vector<char> arena_;
    std::vector<Entry> entries_;
    std::size_t next_ = 0;  // first entry not sent yet
    std::size_t peak_bytes_ = 0;
    std::size_t peak_datagrams_ = 0;
    bool segmented_ = false;
    SegmentedBatch batch_;
};

}  // namespace qm
