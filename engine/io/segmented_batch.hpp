#pragma once

// Datagrams to one address sent in as few messages and system calls as the
// system allows. With segmentation a run of consecutive datagrams of one
// size (the last of a run may be shorter) goes as one message that the kernel
// cuts into its datagrams, and the messages of a call go in one sendmmsg.
// Without it (turned off, refused, or a system without it) every message is
// one datagram, as a plain batch sends them.

#include "platform/socket_headers.hpp"

#include <cstddef>
#include <memory>
#include <system_error>

namespace qm {

class SegmentedBatch {
public:
    // At most `max_messages` messages per call.
    explicit SegmentedBatch(std::size_t max_messages);
    ~SegmentedBatch();

    SegmentedBatch(const SegmentedBatch&) = delete;
    SegmentedBatch& operator=(const SegmentedBatch&) = delete;

    // Empties the batch; what is added next goes to `address`, in runs when
    // `segment` (and the system can), one datagram per message otherwise.
    // The address and every datagram's bytes must stay until the send.
    void reset(const void* address, socklen_t address_size, bool segment);
    // Adds the next datagram, to the last message's run where it may join
    // it. False, adding nothing, when it needs a message the batch has no
    // room for.
    bool add(const char* data, std::size_t size);
    std::size_t datagrams() const;
    std::size_t messages() const;

    struct Result {
        std::size_t datagrams = 0;  // sent, in the order they were added
        std::size_t messages = 0;
        // When nothing went: the error of the first message, and how many
        // datagrams it holds (more than 1: a segmented one).
        std::error_code error;
        std::size_t first_segments = 0;
    };
    // Sends the messages in order without blocking; the first ones that the
    // socket took, or none with the first one's error (would_block when the
    // socket is full). An interrupted call is made again.
    Result send(native_socket fd);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace qm
