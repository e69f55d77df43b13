#include "engine/receive_batch.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <cerrno>

namespace qm {

ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t slot_size)
    : slot_size_(slot_size),
      storage_(new char[capacity * slot_size]),
      iovecs_(capacity),
      sources_(capacity),
      headers_(capacity)
{
    for (std::size_t i = 0; i < capacity; ++i) {
        iovecs_[i] = {storage_.get() + i * slot_size, slot_size};
        headers_[i] = {};
        headers_[i].msg_hdr.msg_iov = &iovecs_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
}

std::size_t ReceiveBatch::receive(int fd, std::error_code& ec, std::size_t limit)
{
    const std::size_t count = std::min(limit, headers_.size());
    // The kernel writes each name length back: give every slot its full size
    // again before the call.
    for (std::size_t i = 0; i < count; ++i) {
        headers_[i].msg_hdr.msg_name = &sources_[i];
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
        headers_[i].msg_hdr.msg_flags = 0;
    }
    int got;
    do {
        got = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // asio compares errors within its own system category.
        ec = std::error_code(errno, asio::system_category());
        return 0;
    }
    ec.clear();
    return static_cast<std::size_t>(got);
}

std::string_view ReceiveBatch::datagram(std::size_t i) const
{
    return {storage_.get() + i * slot_size_, headers_[i].msg_len};
}

}  // namespace qm
