#include "engine/data_path/uring/uring_backend.hpp"

#include "engine/data_path/relay_offload.hpp"
#include "engine/io/udp_offload.hpp"

#include <sys/socket.h>

#include <cstring>
#include <utility>

// Upstream on the io_uring backend: what the local service answered on a
// session's socket is checked and framed where it lies in the session's
// buffer, and sent to the relay from there. Each buffer goes back to the
// kernel once its datagram is dropped or its send completed. Its pair is
// uring_downstream.cpp.

namespace qm {

using namespace ring_tags;

void UringBackend::on_session(const io_uring_cqe& cqe)
{
    const bool has_buffer = cqe.flags & IORING_CQE_F_BUFFER;
    const auto bid = std::uint16_t(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    if (has_buffer)
        session_bufs_->took();
    Slot* slot = live_slot(cqe.user_data);
    Session* s = slot ? slot->session : nullptr;
    if (s && !(cqe.flags & IORING_CQE_F_MORE)) {
        slot->recv = false;
        if (s->watched && !closed_) {
            if (cqe.res == -ENOBUFS)
                starved_.push_back(s->shared_from_this());
            else
                arm_.push_back(s->shared_from_this());
        }
    }
    // A session that left (or whose reader ended) is not drained any more.
    const bool draining = s && s->watched && !closed_;
    if (!draining || cqe.res < 0) {
        if (draining && cqe.res == -ECONNREFUSED)
            parts_.counters.local_refused.add();
        if (has_buffer)
            give_back_session(bid);
        return;
    }
    if (has_buffer)
        session_datagram(*s, bid, cqe.res);
}

// Every way out of here either hands the buffer to the send toward the relay
// or gives it back.
void UringBackend::session_datagram(Session& s, std::uint16_t bid, int length)
{
    auto* out = io_uring_recvmsg_validate(session_bufs_->data(bid), length, &recv_msg_);
    if (!out || (out->flags & MSG_TRUNC)) {
        give_back_session(bid);
        return;
    }
    const auto* source = out->namelen > 0 ? static_cast<const sockaddr*>(io_uring_recvmsg_name(out)) : nullptr;
    auto* payload = static_cast<char*>(io_uring_recvmsg_payload(out, &recv_msg_));
    const auto size = io_uring_recvmsg_payload_length(out, length, &recv_msg_);
    const auto header = parts_.upstream.accept(s, source, std::string_view(payload, size), parts_.now());
    if (!header) {
        give_back_session(bid);
        return;
    }
    // The frame is built where the datagram lies: the header goes in front
    // of the payload, or, when longer than the room there, at the buffer's
    // start with the payload moved up behind it.
    char* base = session_bufs_->base(bid);
    char* frame = payload - header->size();
    if (frame < base) {
        frame = base;
        std::memmove(base + header->size(), payload, size);
    }
    write_upstream(*header, std::string_view(), frame);
    to_relay_.items.push_back({frame, std::uint32_t(header->size() + size), std::uint32_t(size), bid, true});
    relay_dirty_ = true;
    request_turn();
}

void UringBackend::on_relay_sent(const io_uring_cqe& cqe)
{
    RingSendQueue& q = to_relay_;
    const std::size_t m = bid_of(cqe.user_data);
    if (m >= relay_runs_.size())
        return;  // cannot happen: every message of the batch has its run
    const RelayRun run = relay_runs_[m];
    if (closed_) {
        for (std::size_t i = 0; i < run.count; ++i)
            give_back_session(q.items[q.head + run.first + i].bid);
        return;
    }
    int result = cqe.res;
    // A refusal is the relay socket's pending error, left by an ICMP "port
    // unreachable" for an earlier datagram: this send went nowhere, and goes
    // again, once; a second refusal in a row is the send's own failure.
    if (result == -ECONNREFUSED && !std::exchange(relay_refusal_taken_, true))
        result = -ECANCELED;
    else if (result >= 0)
        relay_refusal_taken_ = false;
    const bool own_failure = result != -EAGAIN && result != -EWOULDBLOCK && result != -ECANCELED;
    if (result < 0 && run.count > 1 && own_failure) {
        // Nothing of the run went. A refusal turns segmented sends off for
        // good, said once in the figures; another failure sends the next
        // batch plainly, so that only the frame that cannot go is lost.
        if (is_segmentation_refusal(-result)) {
            if (std::exchange(segmented_, false))
                parts_.counters.record_udp_offload(
                    sends_refused(parts_.counters.udp_offload().value_or(UdpOffloadFigures{}), -result));
        } else {
            relay_plain_once_ = true;
        }
        result = -ECANCELED;  // all of them go again
    }
    for (std::size_t i = 0; i < run.count; ++i) {
        RingSend& item = q.items[q.head + run.first + i];
        item.result = result;
        item.completed = true;
    }
    q.completed = std::uint16_t(q.completed + run.count);
    if (q.completed == q.in_flight)
        settle_relay();
}

void UringBackend::settle_relay()
{
    RingSendQueue& q = to_relay_;
    const std::size_t end = q.head + std::exchange(q.in_flight, 0);
    q.completed = 0;
    std::vector<RingSend> again;
    for (std::size_t i = q.head; i < end; ++i) {
        const RingSend& item = q.items[i];
        const RingSendQueue::End how = q.end_of(item);
        if (how == RingSendQueue::End::again) {
            again.push_back(item);
            continue;
        }
        if (how == RingSendQueue::End::sent)
            parts_.upstream.sent(1, item.payload_size);
        else
            parts_.upstream.failed();  // lost; the rest go on
        give_back_session(item.bid);
    }
    requeue(q, end, std::move(again));
    if (!q.empty())
        relay_dirty_ = true;
}

}  // namespace qm
