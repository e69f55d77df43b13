#pragma once

// A batch of datagrams taken or sent in as few system calls as the system
// allows: one recvmmsg/sendmmsg call on Linux, a loop of non-blocking
// recvfrom/sendto calls elsewhere. Each slot is one datagram in one buffer,
// with the peer's address where the call needs one (a receive that wants the
// sender, a send on an unconnected socket).

#include "platform/socket_headers.hpp"

#include <cstddef>
#include <memory>
#include <system_error>

namespace qm {

class MessageBatch {
public:
    explicit MessageBatch(std::size_t capacity);
    ~MessageBatch();

    MessageBatch(const MessageBatch&) = delete;
    MessageBatch& operator=(const MessageBatch&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Sets slot `i` afresh: the call writes the datagram's length and the
    // address's length back into it.
    void set(std::size_t i, void* data, std::size_t size, void* address = nullptr, socklen_t address_size = 0);
    // Sets slot `i` afresh for a send of one datagram from two buffers:
    // `head`, then `data`, neither copied.
    void set_with_head(std::size_t i, const void* head, std::size_t head_size, const void* data, std::size_t size);
    // The length of the datagram a receive put into slot `i`.
    std::size_t length(std::size_t i) const;

    // Receives ask for the segment size of a coalesced receive (a run of
    // datagrams from one sender taken in as one, where the socket has
    // coalesced receives on). Set before the slots are.
    void want_segment_sizes(bool want);
    // The size of each datagram the receive in slot `i` holds, the last may
    // be shorter; 0 when it holds a single datagram.
    std::size_t segment_size(std::size_t i) const;
    // The datagram in slot `i` was longer than the slot and is cut.
    bool truncated(std::size_t i) const;

    // Takes up to `count` datagrams without blocking into the first slots.
    // Returns how many came; 0 with the error (would_block when none was
    // waiting) otherwise. An interrupted call is made again.
    std::size_t receive(native_socket fd, std::size_t count, std::error_code& ec);
    // Sends the first `count` slots in order without blocking. Returns how
    // many went; 0 with the error of the first one otherwise (would_block
    // when the socket is full). An interrupted call is made again.
    std::size_t send(native_socket fd, std::size_t count, std::error_code& ec);

private:
    struct Slots;
    std::size_t capacity_;
    std::unique_ptr<Slots> slots_;
};

}  // namespace qm
