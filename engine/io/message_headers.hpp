#pragma once

// The one place that fills a message header for recvmmsg/sendmmsg: one
// datagram in one buffer, with the peer's address where the call needs one
// (a receive that wants the sender, a send on an unconnected socket).

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

namespace qm {

inline void set_message(mmsghdr& header, iovec& slot, void* data, std::size_t size, void* address = nullptr,
                        socklen_t address_size = 0)
{
    slot = {data, size};
    header = {};
    header.msg_hdr.msg_name = address;
    header.msg_hdr.msg_namelen = address_size;
    header.msg_hdr.msg_iov = &slot;
    header.msg_hdr.msg_iovlen = 1;
}

}  // namespace qm
