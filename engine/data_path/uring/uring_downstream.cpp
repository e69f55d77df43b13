#include "engine/data_path/uring/uring_backend.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <utility>

// Downstream on the io_uring backend: the relay's datagrams, received into
// the relay's buffers, go to their sessions' sockets from where they lie.
// Each buffer goes back to the kernel once its datagram is dropped or its
// send completed. Its pair is uring_upstream.cpp.

namespace qm {

using namespace ring_tags;
using LocalSend = DownstreamRules::LocalSend;

namespace {

// The room in front of a payload that a receive put alone into its buffer:
// the receive's record and the sender's address at least.
static_assert(sizeof(io_uring_recvmsg_out) + sizeof(sockaddr_in6) >= PROXY_V2_IPV4_SIZE);

// The payload of a send toward the local service: the end of what it sends,
// behind the header if it has one.
std::string_view payload_of(const RingSend& item)
{
    return {item.data + (item.size - item.payload_size), item.payload_size};
}

}  // namespace

void UringBackend::on_relay(const io_uring_cqe& cqe)
{
    const bool has_buffer = cqe.flags & IORING_CQE_F_BUFFER;
    const auto bid = std::uint16_t(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    if (has_buffer) {
        relay_bufs_->took();
        relay_holds_[bid] = 1;  // the receive's, until it was handled
    }
    if (!(cqe.flags & IORING_CQE_F_MORE)) {
        relay_recv_ = false;
        if (cqe.res == -ENOBUFS)
            relay_starved_ = true;
        else if (cqe.res == -ECONNREFUSED)
            parts_.relay_watch.take();
    }
    if (closed_ || relay_stopped_ || !relay_on_) {
        if (has_buffer)
            give_back_relay(bid);
        return;
    }
    if (has_buffer) {
        if (cqe.res >= 0)
            relay_receive(bid, cqe.res);
        else
            give_back_relay(bid);
    }
    // A receive came to an end (a datagram, or an error): the stop flag is
    // looked at after each, and the datagram at hand was handled as usual.
    if (cqe.res != -ENOBUFS && parts_.stop_requested())
        end_relay();
}

// What one receive brought: a datagram, or a run of them coalesced, each
// of its segment size (the last may be shorter) and from the one sender.
void UringBackend::relay_receive(std::uint16_t bid, int length)
{
    auto* out = io_uring_recvmsg_validate(relay_bufs_->data(bid), length, &relay_msg_);
    // Each buffer holds the largest receive (a coalesced one included); were
    // one cut all the same, it is dropped, never delivered cut.
    if (!out || (out->flags & (MSG_TRUNC | MSG_CTRUNC))) {
        if (out)
            parts_.counters.dropped_malformed.add();
        give_back_relay(bid);
        return;
    }
    const auto* source =
        out->namelen >= sizeof(sockaddr_in) ? static_cast<const sockaddr*>(io_uring_recvmsg_name(out)) : nullptr;
    const auto* payload = static_cast<const char*>(io_uring_recvmsg_payload(out, &relay_msg_));
    const std::size_t size = io_uring_recvmsg_payload_length(out, length, &relay_msg_);
    std::size_t segment = 0;
    for (cmsghdr* c = io_uring_recvmsg_cmsg_firsthdr(out, &relay_msg_); c;
         c = io_uring_recvmsg_cmsg_nexthdr(out, &relay_msg_, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int value = 0;
            std::memcpy(&value, CMSG_DATA(c), sizeof value);
            segment = value > 0 ? std::size_t(value) : 0;
        }
    }
    if (segment == 0 || segment >= size)
        segment = size;
    std::size_t at = 0;
    do {
        relay_datagram(bid, source, std::string_view(payload + at, std::min(segment, size - at)));
        at += segment;
    } while (at < size);
    give_back_relay(bid);
}

// A datagram handed to a send toward the local service holds its buffer
// until the send is done.
void UringBackend::relay_datagram(std::uint16_t bid, const sockaddr* source, std::string_view datagram)
{
    const std::optional<Downstream> d = parts_.downstream.accept(source, datagram);
    if (!d)
        return;
    const SessionPtr session = parts_.downstream.session_for(*d, parts_.now());
    if (!session)
        return;
    const LocalSend how = parts_.downstream.first_send(*session);
    if (how == LocalSend::give_up || session->backend_slot == NO_BACKEND_SLOT) {
        parts_.downstream.give_up(session, d->payload);
        return;
    }
    hold_relay(bid);
    const auto n = std::uint32_t(d->payload.size());
    // The header goes into the buffer just before the payload, over the
    // receive's record and the relay's frame prefix, read by now (the room
    // there is never less than the record's own size; see set_up_offload).
    const ProxyHeader header = parts_.downstream.header_for(*session);
    char* data = const_cast<char*>(d->payload.data()) - header.size;
    std::memcpy(data, header.bytes.data(), header.size);
    slot_of(*session).to_local.items.push_back(
        {data, n + std::uint32_t(header.size), n, bid, how == LocalSend::addressed});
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
            parts_.downstream.delivered(std::size_t(cqe.res) - retired_header(cqe.user_data));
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
    parts_.downstream.give_up(session.shared_from_this(), payload_of(item));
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
                parts_.downstream.give_up(session.shared_from_this(), payload_of(item));
        }
        give_back_relay(item.bid);
    }
}

}  // namespace qm
