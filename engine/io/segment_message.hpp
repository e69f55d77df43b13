#pragma once

// The message header of one segmented send on Linux: the datagrams of a run
// in `iov` (one or more buffers, cut by the kernel every `segment_size`
// bytes), the address they go to, and the control message that names the
// segment size. Shared by every backend that sends segmented runs (sendmmsg
// here, a ring's sendmsg elsewhere).

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm {

// Room for the one control message; kept beside the header until the send
// is done.
struct SegmentControl {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

// Fills `header` afresh. A segment size of 0 (or a run of one datagram)
// sends a plain message, without the control message.
inline void set_segmented_message(msghdr& header, iovec* iov, std::size_t iov_count, const void* address,
                                  socklen_t address_size, SegmentControl& control, std::uint16_t segment_size)
{
    header = {};
    header.msg_name = const_cast<void*>(address);
    header.msg_namelen = address_size;
    header.msg_iov = iov;
    header.msg_iovlen = iov_count;
    if (segment_size == 0)
        return;
    std::memset(control.bytes, 0, sizeof control.bytes);
    header.msg_control = control.bytes;
    header.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment_size);
    std::memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
}

}  // namespace qm
