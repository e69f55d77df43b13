#include "engine/data_path/uring/uring_backend.hpp"

#include <sys/socket.h>

#include <utility>

// Downstream on the io_uring backend: the relay's datagrams, received into
// the relay's buffers, go to their sessions' sockets from where they lie.
// Each buffer goes back to the kernel once its datagram is dropped or its
// send completed. Its pair is uring_upstream.cpp.

namespace qm {

using namespace ring_tags;
using LocalSend = DownstreamRules::LocalSend;

void UringBackend::on_relay(const io_uring_cqe& cqe)
{
    const bool has_buffer = cqe.flags & IORING_CQE_F_BUFFER;
    const auto bid = std::uint16_t(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    if (has_buffer)
        relay_bufs_->took();
    if (!(cqe.flags & IORING_CQE_F_MORE)) {
        relay_recv_ = false;
        if (cqe.res == -ENOBUFS)
            relay_starved_ = true;
    }
    if (closed_ || relay_stopped_ || !relay_on_) {
        if (has_buffer)
            give_back_relay(bid);
        return;
    }
    if (has_buffer) {
        if (cqe.res >= 0)
            relay_datagram(bid, cqe.res);
        else
            give_back_relay(bid);
    }
    // A receive came to an end (a datagram, or an error): the stop flag is
    // looked at after each, and the datagram at hand was handled as usual.
    if (cqe.res != -ENOBUFS && parts_.stop_requested())
        end_relay();
}

// Every way out of here either hands the buffer to a send toward the local
// service or gives it back.
void UringBackend::relay_datagram(std::uint16_t bid, int length)
{
    auto* out = io_uring_recvmsg_validate(relay_bufs_->data(bid), length, &recv_msg_);
    // Truncation cannot happen (each buffer holds the largest datagram);
    // were it to, the datagram is dropped, never delivered cut.
    if (!out || (out->flags & MSG_TRUNC)) {
        give_back_relay(bid);
        return;
    }
    const auto* source =
        out->namelen >= sizeof(sockaddr_in) ? static_cast<const sockaddr*>(io_uring_recvmsg_name(out)) : nullptr;
    const auto* payload = static_cast<const char*>(io_uring_recvmsg_payload(out, &recv_msg_));
    const auto size = io_uring_recvmsg_payload_length(out, length, &recv_msg_);
    const std::optional<Downstream> d = parts_.downstream.accept(source, std::string_view(payload, size));
    if (!d) {
        give_back_relay(bid);
        return;
    }
    const SessionPtr session = parts_.downstream.session_for(*d, parts_.now());
    if (!session) {
        give_back_relay(bid);
        return;
    }
    const LocalSend how = parts_.downstream.first_send(*session);
    if (how == LocalSend::give_up || session->backend_slot == NO_BACKEND_SLOT) {
        parts_.downstream.give_up(session, d->payload);
        give_back_relay(bid);
        return;
    }
    const auto n = std::uint32_t(d->payload.size());
    slot_of(*session).to_local.items.push_back({d->payload.data(), n, n, bid, how == LocalSend::addressed});
    mark_dirty(*session);
}

void UringBackend::end_relay()
{
    relay_stopped_ = true;
    if (relay_recv_)
        cancel(tag(Op::relay_recv));
    relay_end_.cancel();
}

void UringBackend::on_local_sent(const io_uring_cqe& cqe)
{
    const std::uint16_t bid = bid_of(cqe.user_data);
    Slot* slot = live_slot(cqe.user_data);
    if (!slot) {
        // Its session closed meanwhile: counted as sent if it went.
        if (cqe.res >= 0)
            parts_.downstream.delivered(std::size_t(cqe.res));
        give_back_relay(bid);
        retired_send_done(cqe.user_data);
        return;
    }
    if (slot->to_local.complete(bid, cqe.res))
        settle_local(*slot->session, *slot);
}

bool UringBackend::retry_local(Session& session, RingSend& item)
{
    const LocalSend tried = item.addressed ? LocalSend::addressed : LocalSend::connected;
    const std::error_code error(-item.result, std::system_category());
    if (parts_.downstream.after_failure(session, tried, error) == LocalSend::addressed) {
        item.addressed = true;
        return true;
    }
    parts_.downstream.give_up(session.shared_from_this(), std::string_view(item.data, item.payload_size));
    return false;
}

void UringBackend::settle_local(Session& session, Slot& slot)
{
    RingSendQueue& q = slot.to_local;
    const std::size_t end = q.head + std::exchange(q.in_flight, 0);
    q.completed = 0;
    std::vector<RingSend> again;  // in their order, ahead of what was not sent yet
    for (std::size_t i = q.head; i < end; ++i) {
        RingSend& item = q.items[i];
        const RingSendQueue::End how = q.end_of(item);
        if (how == RingSendQueue::End::again || (how == RingSendQueue::End::failed && retry_local(session, item))) {
            again.push_back(item);
            continue;
        }
        if (how == RingSendQueue::End::sent)
            parts_.downstream.delivered(session, item.payload_size);
        give_back_relay(item.bid);
    }
    requeue(q, end, std::move(again));
    if (!q.empty())
        mark_dirty(session);
}

void UringBackend::send_left_to_local(Session& session, RingSendQueue& q)
{
    const int fd = session.socket.native_handle();
    for (std::size_t i = q.head; i < q.items.size(); ++i) {
        RingSend& item = q.items[i];
        const bool in_ring = i < std::size_t(q.head) + q.in_flight;
        // A send still in the ring settles through its own completion,
        // which finds the slot no longer the session's. One whose
        // completion came but whose chain was not settled yet is settled
        // here: counted once and its buffer given back.
        if (in_ring && !item.completed)
            continue;
        if (in_ring && item.result >= 0) {
            parts_.downstream.delivered(session, item.payload_size);
            give_back_relay(item.bid);
            continue;
        }
        // What has yet to go goes now, if the socket takes it at once. The
        // path closing drops what waits, uncounted.
        if (!parts_.closing && fd >= 0) {
            LocalSend how = item.addressed ? LocalSend::addressed : LocalSend::connected;
            while (how != LocalSend::give_up) {
                const ssize_t sent = how == LocalSend::addressed
                                         ? ::sendto(fd, item.data, item.size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                                    parts_.local.endpoint().data(),
                                                    static_cast<socklen_t>(parts_.local.endpoint().size()))
                                         : ::send(fd, item.data, item.size, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent >= 0) {
                    parts_.downstream.delivered(session, item.payload_size);
                    break;
                }
                how = parts_.downstream.after_failure(session, how, std::error_code(errno, std::system_category()));
            }
            if (how == LocalSend::give_up)
                parts_.downstream.give_up(session.shared_from_this(), std::string_view(item.data, item.payload_size));
        }
        give_back_relay(item.bid);
    }
}

}  // namespace qm
