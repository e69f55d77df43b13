#include "engine/data_path/uring/uring_backend.hpp"

#include "engine/data_path/relay_offload.hpp"

#include "engine/data_path/uring/make_uring_backend.hpp"
#include "engine/data_path/uring/uring_limits.hpp"
#include "engine/io/udp_offload.hpp"
#include "engine/run/engine_texts.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

// The io_uring backend made, the sessions' slots, the relay reader, and
// closed. Its turns live in uring_turn.cpp, the two directions in
// uring_downstream.cpp and uring_upstream.cpp.

namespace qm {

using asio::ip::udp;
using namespace ring_tags;
using namespace uring_limits;

namespace {

sockaddr_in to_sockaddr_in(const udp::endpoint& e)
{
    sockaddr_in out{};
    std::memcpy(&out, e.data(), sizeof out);
    return out;
}

}  // namespace

void UringBackend::move_relay(const udp::endpoint& relay)
{
    // Sends prepared from now on name the new address; those in flight went
    // to the old one.
    relay_addr_ = to_sockaddr_in(relay);
}

std::unique_ptr<PathBackend> make_uring_backend(const PathParts& parts, bool udp_offload, RingRefusal& note)
{
    return UringBackend::create(parts, udp_offload, note);
}

std::unique_ptr<UringBackend> UringBackend::create(const PathParts& parts, bool udp_offload, RingRefusal& note)
{
    auto ring = UringRing::create(RING_ENTRIES, note);
    if (!ring)
        return nullptr;
    std::unique_ptr<UringBackend> u(new UringBackend(parts, std::move(ring)));
    u->set_up_offload(udp_offload);
    const std::size_t size = sizeof(io_uring_recvmsg_out) + sizeof(sockaddr_in6) + MAX_DATAGRAM;
    // A coalesced receive is never cut: its buffer takes the most one can
    // hold. Its pages are touched only as far as the datagrams reach.
    const std::size_t relay_size = sizeof(io_uring_recvmsg_out) + u->relay_msg_.msg_namelen +
                                   u->relay_msg_.msg_controllen +
                                   (u->relay_msg_.msg_controllen == 0 ? MAX_DATAGRAM : MAX_COALESCED_BYTES);
    u->relay_bufs_ = BufferRing::create(*u->ring_, RELAY_GROUP, RELAY_BUFFERS, relay_size, 0, note);
    if (!u->relay_bufs_)
        return nullptr;
    u->session_bufs_ = BufferRing::create(*u->ring_, SESSION_GROUP, SESSION_BUFFERS, size, FRAME_HEADROOM, note);
    if (!u->session_bufs_)
        return nullptr;
    std::error_code ec;
    u->events_.assign(::dup(u->ring_->event_fd()), ec);
    if (ec) {
        note = {engine_text::call_failed("eventfd", ec.message()), ec.value()};
        return nullptr;
    }
    return u;
}

UringBackend::UringBackend(const PathParts& parts, std::unique_ptr<UringRing> ring)
    : parts_(parts),
      ring_(std::move(ring)),
      events_(parts.executor),
      relay_end_(parts.executor, asio::steady_timer::time_point::max()),
      relay_addr_(to_sockaddr_in(parts.relay_addr))
{
    recv_msg_.msg_namelen = sizeof(sockaddr_in6);
    // Room for either family, rounded up so that the control message behind
    // the address in each buffer lies aligned.
    relay_msg_.msg_namelen = (sizeof(sockaddr_in6) + alignof(cmsghdr) - 1) / alignof(cmsghdr) * alignof(cmsghdr);
    relay_holds_.assign(RELAY_BUFFERS, 0);
    // Each frame toward the relay holds a session buffer: the queue never
    // has more frames than those.
    relay_iov_.resize(SESSION_BUFFERS);
    relay_headers_.resize(BATCH);
    relay_controls_.resize(BATCH);
    relay_runs_.reserve(BATCH);
}

void UringBackend::set_up_offload(bool wanted)
{
    // A payload on its way to the local service with a header in front has
    // the header written into the buffer just before it, where the receive's
    // own record lies, read by then. A coalesced receive has the datagram
    // before it there instead, perhaps not sent yet: with the header, every
    // datagram gets a buffer of its own.
    const auto figures =
        ask_relay_offload(parts_.relay_sock.native_handle(), wanted, !parts_.downstream.adds_header());
    if (!figures)
        return;
    if (!figures->off_by_setting) {
        segmented_ = figures->sends_refused == 0;
        if (figures->receives_refused == 0)
            relay_msg_.msg_controllen = CMSG_SPACE(sizeof(int));  // room for the segment size
    }
    parts_.counters.record_udp_offload(*figures);
}

UringBackend::~UringBackend()
{
    if (live_ > 0)
        drain(std::chrono::milliseconds(500));
    if (live_ > 0) {
        // The kernel may still write into the buffers: they are left mapped.
        if (relay_bufs_)
            relay_bufs_->abandon();
        if (session_bufs_)
            session_bufs_->abandon();
    }
    if (live_ == 0)
        close_retired();
}

bool UringBackend::watch(Session& session, std::error_code&)
{
    std::uint32_t i;
    if (!free_slots_.empty()) {
        i = free_slots_.back();
        free_slots_.pop_back();
    } else {
        i = std::uint32_t(slots_.size());
        slots_.emplace_back();
    }
    Slot& slot = slots_[i];
    const std::uint32_t gen = (slot.gen + 1) & GEN_MASK;
    slot = Slot{};
    slot.gen = gen;
    slot.session = &session;
    session.backend_slot = i;
    session.watched = true;
    arm_.push_back(session.shared_from_this());
    request_turn();
    return true;
}

void UringBackend::unwatch(Session& session)
{
    if (!std::exchange(session.watched, false) || session.backend_slot == NO_BACKEND_SLOT)
        return;
    const Slot& slot = slot_of(session);
    if (slot.recv)
        cancel(tag(Op::session_recv, session.backend_slot, slot.gen));
}

void UringBackend::forget(Session& session)
{
    const std::uint32_t i = session.backend_slot;
    if (i == NO_BACKEND_SLOT)
        return;
    Slot& slot = slots_[i];
    // What waited behind the sends in the ring goes now, if the socket takes
    // it at once; the sends in the ring complete on their own, and their
    // completions find the slot no longer the session's.
    send_left_to_local(session, slot.to_local);
    std::uint32_t pending = 0;
    for (std::size_t k = slot.to_local.head; k < std::size_t(slot.to_local.head) + slot.to_local.in_flight; ++k)
        pending += slot.to_local.items[k].completed ? 0 : 1;
    if (pending > 0)
        retire(session, i, slot.gen, pending);
    if (slot.to_local.poll_armed)
        cancel(tag(Op::session_poll, i, slot.gen));
    if (slot.recv)
        cancel(tag(Op::session_recv, i, slot.gen));
    const std::uint32_t gen = slot.gen;
    slot = Slot{};
    slot.gen = gen;
    free_slots_.push_back(i);
    session.backend_slot = NO_BACKEND_SLOT;
}

void UringBackend::retire(Session& session, std::uint32_t slot, std::uint32_t gen, std::uint32_t pending)
{
    const native_socket fd = session.socket.release();
    if (fd >= 0)
        retired_.push_back({fd, slot, gen, pending, std::uint32_t(parts_.downstream.header_for(session).size)});
}

std::size_t UringBackend::retired_header(std::uint64_t user_data) const
{
    const auto it = std::find_if(retired_.begin(), retired_.end(), [&](const Retired& r) {
        return r.slot == ring_tags::slot_of(user_data) && r.gen == gen_of(user_data);
    });
    return it == retired_.end() ? 0 : it->header;
}

void UringBackend::retired_send_done(std::uint64_t user_data)
{
    const auto it = std::find_if(retired_.begin(), retired_.end(), [&](const Retired& r) {
        return r.slot == ring_tags::slot_of(user_data) && r.gen == gen_of(user_data);
    });
    if (it == retired_.end() || --it->pending > 0)
        return;
    ::close(it->fd);
    retired_.erase(it);
}

void UringBackend::close_retired()
{
    for (const Retired& r : retired_)
        ::close(r.fd);
    retired_.clear();
}

void UringBackend::close()
{
    relay_on_ = false;
    relay_end_.cancel();
    // Everything in the ring is cancelled and waited for: nothing the ring
    // holds may touch a buffer once the path lets it go.
    closed_ = true;
    drain(std::chrono::milliseconds(1000));
    close_retired();
    std::error_code ec;
    events_.close(ec);
    dirty_.clear();
    arm_.clear();
    starved_.clear();
}

TaskBody UringBackend::relay_reader()
{
    if (parts_.stop_requested())
        co_return TaskEnd::cancelled;
    relay_on_ = true;
    request_turn();
    co_await relay_end_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (relay_stopped_)
        co_return TaskEnd::cancelled;
    // Cancelled while it waited: no more receives on the relay socket.
    relay_on_ = false;
    if (relay_recv_ && !closed_)
        cancel(tag(Op::relay_recv));
    co_return TaskEnd::normal;
}

Task UringBackend::start_reader(const SessionPtr& session)
{
    // The ring takes the session's datagrams; its reader stands for the
    // session, holding no coroutine: a cancellation ends it, normally, and
    // from then on the session is not drained.
    return Task::idle(parts_.executor, [this, keep = parts_.owner, weak = std::weak_ptr(session)] {
        const auto alive = keep.lock();
        const auto parked = weak.lock();
        if (alive && parked)
            unwatch(*parked);
    });
}

}  // namespace qm
