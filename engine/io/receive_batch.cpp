#include "engine/io/receive_batch.hpp"

#include <algorithm>

namespace qm {

ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t slot_size)
    : slot_size_(slot_size), storage_(new char[capacity * slot_size]), sources_(capacity), batch_(capacity)
{
}

std::size_t ReceiveBatch::receive(native_socket fd, std::error_code& ec, std::size_t limit)
{
    const std::size_t count = std::min(limit, batch_.capacity());
    // The kernel writes each name length and the flags back: every slot is
    // set afresh before the call.
    for (std::size_t i = 0; i < count; ++i)
        batch_.set(i, storage_.get() + i * slot_size_, slot_size_, &sources_[i], sizeof(sockaddr_in6));
    return batch_.receive(fd, count, ec);
}

std::string_view ReceiveBatch::datagram(std::size_t i) const
{
    return {storage_.get() + i * slot_size_, batch_.length(i)};
}

}  // namespace qm
