/*
 * Packs datagrams for one address into messages that the kernel cuts apart again, and sends them
 * with sendmmsg. reset() sets the address and mode, add() either extends the last message or opens
 * a new one, and send() builds the headers from that record. Sending does not empty the batch, so
 * reset() has to come before the next round. The functions at the end ask about or switch on the
 * socket's segmentation options and sort their errors.
 */
#include "engine/io/segmented_batch.hpp"

#include "engine/io/segment_message.hpp"
#include "engine/io/udp_offload.hpp"
#include "platform/socket_error.hpp"

#include <cerrno>
#include <cstdint>
#include <vector>

namespace qm {

namespace {

// One message of the batch: its buffers in the batch's iovec array from
// `first_iov`, how many datagrams it holds and their size. A message whose
// last datagram was shorter than the others takes no more.
struct Message {
    std::size_t first_iov = 0;
    std::size_t iov_count = 0;
    std::size_t segments = 0;
    // Size of the first datagram, which sets the cut for the whole run: later ones may match it or
    // end the run by being shorter.
    std::size_t segment_size = 0;
    std::size_t bytes = 0;
    bool closed = false;
};

}  // namespace

struct SegmentedBatch::Parts {
    // Room for the worst case, where no two datagrams touch in memory: each add() uses at most one
    // buffer entry and a message holds at most MAX_SEGMENTS datagrams. The arrays therefore never
    // grow while headers point into them.
    explicit Parts(std::size_t max_messages)
        : iovecs(max_messages * MAX_SEGMENTS), headers(max_messages), controls(max_messages), messages(max_messages)
    {
    }
    std::vector<iovec> iovecs;
    std::vector<mmsghdr> headers;
    std::vector<SegmentControl> controls;
    std::vector<Message> messages;
    std::size_t used = 0;  // messages in use
    std::size_t datagrams = 0;
    std::size_t iov_used = 0;
    const void* address = nullptr;
    socklen_t address_size = 0;
    bool segment = false;
};

SegmentedBatch::SegmentedBatch(std::size_t max_messages) : parts_(new Parts(max_messages)) {}

SegmentedBatch::~SegmentedBatch() = default;

void SegmentedBatch::reset(const void* address, socklen_t address_size, bool segment)
{
    parts_->used = 0;
    parts_->datagrams = 0;
    parts_->iov_used = 0;
    parts_->address = address;
    parts_->address_size = address_size;
    parts_->segment = segment;
}

bool SegmentedBatch::add(const char* data, std::size_t size)
{
    Parts& p = *parts_;
    if (p.used > 0) {
        Message& last = p.messages[p.used - 1];
        // Only the newest message is tried, which keeps the order of sending the order of adding.
        // With segmentation on and the limits not reached, sizes 1200, 1200, 500, 1200 give two
        // messages: the 500 joins and closes the first, and the last 1200 opens the second.
        if (!last.closed && size <= last.segment_size && last.segments < MAX_SEGMENTS &&
            last.bytes + size <= MAX_SEGMENTED_BYTES) {
            // The newest message's buffers are the last ones in use, so a further entry lands
            // right behind its own and the run stays contiguous.
            iovec& tail = p.iovecs[last.first_iov + last.iov_count - 1];
            // The upstream queue lays its datagrams end to end: one buffer
            // then carries the whole run.
            if (static_cast<const char*>(tail.iov_base) + tail.iov_len == data) {
                tail.iov_len += size;
            } else {
                p.iovecs[p.iov_used++] = {const_cast<char*>(data), size};
                ++last.iov_count;
            }
            ++last.segments;
            last.bytes += size;
            last.closed = size < last.segment_size;
            ++p.datagrams;
            return true;
        }
    }
    // Checked only after joining has failed, so a batch with all its messages in use can still
    // take datagrams into the last one.
    if (p.used == p.messages.size())
        return false;
    Message& m = p.messages[p.used++];
    m.first_iov = p.iov_used;
    m.iov_count = 1;
    m.segments = 1;
    m.segment_size = size;
    m.bytes = size;
    // A datagram too large to be a segment, or an empty one (a segment size
    // of 0 is none), is a message of its own.
    m.closed = !p.segment || size > MAX_SEGMENT_SIZE || size == 0;
    p.iovecs[p.iov_used++] = {const_cast<char*>(data), size};
    ++p.datagrams;
    return true;
}

std::size_t SegmentedBatch::datagrams() const
{
    return parts_->datagrams;
}

std::size_t SegmentedBatch::messages() const
{
    return parts_->used;
}

SegmentedBatch::Result SegmentedBatch::send(native_socket fd)
{
    Parts& p = *parts_;
    Result result;
    if (p.used == 0)
        return result;
    for (std::size_t i = 0; i < p.used; ++i) {
        const Message& m = p.messages[i];
        // A lone datagram gets size 0 and so no control message. The narrowing concerns runs only,
        // and a run's size is at most MAX_SEGMENT_SIZE, since a larger first datagram closes its
        // message.
        const auto segment_size = static_cast<std::uint16_t>(m.segments > 1 ? m.segment_size : 0);
        p.headers[i].msg_len = 0;
        set_segmented_message(p.headers[i].msg_hdr, &p.iovecs[m.first_iov], m.iov_count, p.address, p.address_size,
                              p.controls[i], segment_size);
    }
    int sent;
    do {
        sent = ::sendmmsg(fd, p.headers.data(), static_cast<unsigned>(p.used), MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        result.error = last_socket_error();
        // Lets the caller see whether the message that failed was a segmented one, which matters
        // when judging the error.
        result.first_segments = p.messages[0].segments;
        return result;
    }
    result.messages = static_cast<std::size_t>(sent);
    // The kernel counts messages, the caller datagrams: if two messages of 3 and 1 segments went,
    // the result is 4.
    for (std::size_t i = 0; i < result.messages; ++i)
        result.datagrams += p.messages[i].segments;
    return result;
}

bool udp_offload_built()
{
    return true;
}

int probe_segmented_sends(native_socket fd)
{
    // Reading the option is enough to learn whether the kernel knows it, and leaves the socket
    // unchanged. The result is 0 or the errno value.
    int size = 0;
    socklen_t length = sizeof size;
    return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0 ? 0 : errno;
}

int enable_coalesced_receives(native_socket fd)
{
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0 ? 0 : errno;
}

bool is_segmentation_refusal(int error)
{
    // Errors outside this set, such as a full socket's EAGAIN, say nothing about segmentation.
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace qm
