#include "engine/data_path/upstream_queue.hpp"

#include <asio/error.hpp>

#include <algorithm>

namespace qm {

UpstreamQueue::UpstreamQueue(const sockaddr_in& destination) : destination_(destination), batch_(SEND_BATCH) {}

bool UpstreamQueue::push(const UpstreamHeader& header, std::string_view payload)
{
    const std::size_t size = header.size() + payload.size();
    if (size > MAX_DATAGRAM)
        return false;  // the socket would refuse it: not worth a copy
    const std::size_t offset = arena_.size();
    if (offset + size > arena_.capacity()) {
        // Grown by doubling as usual, but never past what the queue may
        // hold: the buffer stays within MAX_BYTES as well (a vector's
        // reserve takes exactly what it is asked for).
        arena_.reserve(std::max(offset + size, std::min(MAX_BYTES, 2 * arena_.capacity())));
    }
    arena_.resize(offset + size);
    write_upstream(header, payload, arena_.data() + offset);
    entries_.push_back({offset, size, payload.size()});
    peak_bytes_ = std::max(peak_bytes_, arena_.size());
    peak_datagrams_ = std::max(peak_datagrams_, entries_.size());
    return true;
}

UpstreamQueue::Sent UpstreamQueue::send(native_socket fd)
{
    Sent sent;
    while (!empty()) {
        const std::size_t n = std::min(SEND_BATCH, entries_.size() - next_);
        for (std::size_t i = 0; i < n; ++i) {
            const Entry& e = entries_[next_ + i];
            batch_.set(i, arena_.data() + e.offset, e.size, &destination_, sizeof destination_);
        }
        std::error_code ec;
        const std::size_t got = batch_.send(fd, n, ec);
        if (got > 0) {
            for (std::size_t i = 0; i < got; ++i)
                sent.payload_bytes += entries_[next_ + i].payload_size;
            sent.datagrams += got;
            next_ += got;
            continue;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            sent.would_block = true;
            return sent;
        }
        // The first datagram of the call failed: it is lost, the rest go on.
        ++sent.failed;
        ++next_;
    }
    release_if_empty();
    return sent;
}

void UpstreamQueue::clear()
{
    next_ = entries_.size();
    release_if_empty();
}

void UpstreamQueue::release_if_empty()
{
    entries_.clear();
    next_ = 0;
    arena_.clear();
    if (arena_.capacity() > KEPT_BYTES)
        std::vector<char>().swap(arena_);
    if (entries_.capacity() > MAX_DATAGRAMS)
        std::vector<Entry>().swap(entries_);
}

}  // namespace qm
