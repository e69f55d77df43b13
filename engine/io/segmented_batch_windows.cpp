/*
 * Queues datagrams in a plain message batch and sends them, reporting the outcome in the same
 * terms as a segmented send, so datagram and message counts are equal. A round is reset with the
 * destination, add until it returns false or the data ends, then send. The offload queries answer
 * that nothing is available.
 */
#include "engine/io/segmented_batch.hpp"

#include "engine/io/message_batch.hpp"
#include "engine/io/udp_offload.hpp"

#include <cerrno>

// No segmentation offload is asked for here: every message is one datagram,
// sent through the plain batch.

namespace qm {

struct SegmentedBatch::Parts {
    explicit Parts(std::size_t max_messages) : batch(max_messages) {}
    MessageBatch batch;
    std::size_t used = 0;
    // Only the pointer is kept, and add hands it on for each message, so the caller's address must
    // stay valid after reset.
    const void* address = nullptr;
    socklen_t address_size = 0;
};

SegmentedBatch::SegmentedBatch(std::size_t max_messages) : parts_(new Parts(max_messages)) {}

SegmentedBatch::~SegmentedBatch() = default;

void SegmentedBatch::reset(const void* address, socklen_t address_size, bool)
{
    parts_->used = 0;
    parts_->address = address;
    parts_->address_size = address_size;
}

bool SegmentedBatch::add(const char* data, std::size_t size)
{
    Parts& p = *parts_;
    if (p.used == p.batch.capacity())
        return false;
    p.batch.set(p.used++, const_cast<char*>(data), size, const_cast<void*>(p.address), p.address_size);
    return true;
}

std::size_t SegmentedBatch::datagrams() const
{
    return parts_->used;
}

std::size_t SegmentedBatch::messages() const
{
    return parts_->used;
}

SegmentedBatch::Result SegmentedBatch::send(native_socket fd)
{
    Result result;
    if (parts_->used == 0)
        return result;
    const std::size_t sent = parts_->batch.send(fd, parts_->used, result.error);
    result.datagrams = result.messages = sent;
    // One message holds one datagram: with 5 queued and 3 sent this is 0, with none sent it is 1.
    result.first_segments = sent == 0 ? 1 : 0;
    return result;
}

bool udp_offload_built()
{
    return false;
}

int probe_segmented_sends(native_socket)
{
    return ENOPROTOOPT;
}

int enable_coalesced_receives(native_socket)
{
    return ENOPROTOOPT;
}

bool is_segmentation_refusal(int)
{
    return false;
}

}  // namespace qm
