#include "engine/data_path/upstream_queue.hpp"

#include "engine/io/udp_offload.hpp"
#include "platform/socket_error.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <utility>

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
    // Set when a segmented message failed for a reason of its own: the next
    // call sends its datagrams one by one, so that only the one that cannot
    // go is lost, as with plain sends.
    bool plain_once = false;
    // A refusal is the relay socket's pending error, left by an ICMP "port
    // unreachable" for an earlier datagram (the relay socket reports them):
    // the call that returns it sent nothing, so the same datagrams go again,
    // once; a second refusal in a row loses the first of them as any other
    // failure does.
    bool refusal_taken = false;
    while (!empty()) {
        batch_.reset(&destination_, sizeof destination_, segmented_ && !plain_once);
        plain_once = false;
        for (std::size_t i = next_; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            if (!batch_.add(arena_.data() + e.offset, e.size))
                break;
        }
        const SegmentedBatch::Result r = batch_.send(fd);
        if (r.datagrams > 0) {
            for (std::size_t i = 0; i < r.datagrams; ++i)
                sent.payload_bytes += entries_[next_ + i].payload_size;
            sent.datagrams += r.datagrams;
            refusal_taken = false;
            sent.messages += r.messages;
            next_ += r.datagrams;
            continue;
        }
        if (r.error == asio::error::would_block || r.error == asio::error::try_again) {
            sent.would_block = true;
            return sent;
        }
        if (is_refused(r.error) && !std::exchange(refusal_taken, true))
            continue;
        if (r.first_segments > 1) {
            if (is_segmentation_refusal(r.error.value())) {
                segmented_ = false;
                sent.segmentation_refused = r.error.value();
            } else {
                plain_once = true;
            }
            continue;  // nothing was sent: the same datagrams again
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
