#include "engine/receive_batch.hpp"

#include "engine/message_headers.hpp"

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
}

std::size_t ReceiveBatch::receive(int fd, std::error_code& ec, std::size_t limit)
{
    const std::size_t count = std::min(limit, headers_.size());
    // The kernel writes each name length and the flags back: every slot is
    // set afresh before the call.
    for (std::size_t i = 0; i < count; ++i)
        set_message(headers_[i], iovecs_[i], storage_.get() + i * slot_size_, slot_size_, &sources_[i],
                    sizeof(sockaddr_in6));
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
