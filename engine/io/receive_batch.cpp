#include "engine/io/receive_batch.hpp"

#include "engine/io/udp_offload.hpp"

#include <algorithm>

namespace qm {

ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t slot_size)
    : slot_size_(slot_size), storage_(new char[capacity * slot_size]), sources_(capacity), batch_(capacity)
{
}

void ReceiveBatch::take_coalesced()
{
    if (coalesced_)
        return;
    coalesced_ = true;
    if (slot_size_ < MAX_COALESCED_BYTES) {
        slot_size_ = MAX_COALESCED_BYTES;
        storage_.reset(new char[capacity() * slot_size_]);
    }
    batch_.want_segment_sizes(true);
    pieces_.reserve(capacity());
}

std::size_t ReceiveBatch::receive(native_socket fd, std::error_code& ec, std::size_t limit)
{
    const std::size_t count = std::min(limit, batch_.capacity());
    // The kernel writes each name length and the flags back: every slot is
    // set afresh before the call.
    for (std::size_t i = 0; i < count; ++i)
        batch_.set(i, storage_.get() + i * slot_size_, slot_size_, &sources_[i], sizeof(sockaddr_in6));
    const std::size_t got = batch_.receive(fd, count, ec);
    return coalesced_ ? split(got) : got;
}

std::size_t ReceiveBatch::split(std::size_t messages)
{
    pieces_.clear();
    truncated_ = 0;
    for (std::size_t m = 0; m < messages; ++m) {
        if (batch_.truncated(m)) {
            ++truncated_;
            continue;
        }
        const std::size_t offset = m * slot_size_;
        const std::size_t length = batch_.length(m);
        const std::size_t segment = batch_.segment_size(m);
        if (segment == 0 || segment >= length) {
            pieces_.push_back({offset, length, m});
            continue;
        }
        for (std::size_t at = 0; at < length; at += segment)
            pieces_.push_back({offset + at, std::min(segment, length - at), m});
    }
    // Every message dropped as cut: still what came, so the caller does not
    // take the socket for drained.
    return pieces_.size();
}

}  // namespace qm
