/*
 * Receives or sends many datagrams with one recvmmsg or sendmmsg call. The slots own the headers,
 * buffer descriptors and control space, while the datagram bytes and addresses stay the caller's
 * and must last until the call is done. A caller fills slots 0 to count - 1 with set() or
 * set_with_head(), calls receive() or send(), and after a receive reads length(), truncated() and
 * segment_size() of the slots that came back.
 */
#include "engine/io/message_batch.hpp"

#include "engine/io/message_headers.hpp"
#include "platform/socket_error.hpp"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qm {

namespace {

// Room for the segment size a coalesced receive comes with.
struct SegmentSizeControl {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(int))];
};

}  // namespace

struct MessageBatch::Slots {
    std::vector<iovec> iovecs;  // two per slot
    std::vector<mmsghdr> headers;
    std::vector<SegmentSizeControl> controls;  // empty unless segment sizes are wanted
};

MessageBatch::MessageBatch(std::size_t capacity)
    : capacity_(capacity), slots_(new Slots{std::vector<iovec>(2 * capacity), std::vector<mmsghdr>(capacity), {}})
{
}

MessageBatch::~MessageBatch() = default;

void MessageBatch::set(std::size_t i, void* data, std::size_t size, void* address, socklen_t address_size)
{
    // This also puts the buffer count back to one, so a slot that last carried a head is plain
    // again.
    set_message(slots_->headers[i], slots_->iovecs[2 * i], data, size, address, address_size);
    if (!slots_->controls.empty()) {
        msghdr& h = slots_->headers[i].msg_hdr;
        h.msg_control = slots_->controls[i].bytes;
        // The kernel overwrites this length with what it wrote, so it has to be restored before
        // every receive.
        h.msg_controllen = sizeof slots_->controls[i].bytes;
    }
}

void MessageBatch::set_with_head(std::size_t i, const void* head, std::size_t head_size, const void* data,
                                 std::size_t size)
{
    set(i, const_cast<void*>(head), head_size);
    // Head and data lie side by side, so the header's pointer to the first entry reaches both:
    // slot 3 uses entries 6 and 7.
    slots_->iovecs[2 * i + 1] = {const_cast<void*>(data), size};
    slots_->headers[i].msg_hdr.msg_iovlen = 2;
}

void MessageBatch::want_segment_sizes(bool want)
{
    // Whether this array is empty is the switch that set() and segment_size() read. Headers filled
    // earlier keep their old control pointers, so the slots must be set again after this call.
    slots_->controls.assign(want ? capacity_ : 0, SegmentSizeControl{});
}

std::size_t MessageBatch::segment_size(std::size_t i) const
{
    if (slots_->controls.empty())
        return 0;
    msghdr& h = slots_->headers[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

bool MessageBatch::truncated(std::size_t i) const
{
    return (slots_->headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

std::size_t MessageBatch::length(std::size_t i) const
{
    return slots_->headers[i].msg_len;
}

std::size_t MessageBatch::receive(native_socket fd, std::size_t count, std::error_code& ec)
{
    int got;
    do {
        got = ::recvmmsg(fd, slots_->headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        ec = last_socket_error();
        return 0;
    }
    ec.clear();
    // May be below `count`; only the first `got` slots then hold fresh lengths and flags.
    return static_cast<std::size_t>(got);
}

std::size_t MessageBatch::send(native_socket fd, std::size_t count, std::error_code& ec)
{
    int sent;
    // A peer that went away is an error like any other, never a signal that
    // ends the process (it can only happen on a socket that is not UDP).
    do {
        sent = ::sendmmsg(fd, slots_->headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // The call fails only when the first message could not go; trouble with a later one shows as a
    // smaller count.
    if (sent < 0) {
        ec = last_socket_error();
        return 0;
    }
    ec.clear();
    return static_cast<std::size_t>(sent);
}

}  // namespace qm
