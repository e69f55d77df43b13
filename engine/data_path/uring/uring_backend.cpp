#include "engine/data_path/uring/uring_backend.hpp"

#include "engine/data_path/uring/make_uring_backend.hpp"
#include "engine/run/engine_texts.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

// The io_uring backend's ring: made, its turns, the sessions' slots, and
// closed. The two directions live in uring_downstream.cpp and
// uring_upstream.cpp.

namespace qm {

using asio::ip::udp;
using namespace ring_tags;

namespace {

// Entries of the submission queue; the completion queue has four times as
// many, and the kernel keeps what overflows.
constexpr unsigned RING_ENTRIES = 256;
// Buffers the kernel picks from, for the relay's receives and for the
// sessions'. Each holds the largest datagram, so none is ever truncated. The
// sessions' count bounds what is held on the way upstream: a datagram keeps
// its buffer until its send to the relay completed, and with no buffer free a
// session's receive pauses (the datagrams wait in its socket) until one comes
// back: at most 32 datagrams (about 2 MiB) are held on their way up, against
// the readiness path's queue bound of 4 MiB. Few buffers also keep the pages
// they touch few (measured: more buffers cost resident memory, not speed).
constexpr unsigned RELAY_BUFFERS = 32;
constexpr unsigned SESSION_BUFFERS = 32;
constexpr std::uint16_t RELAY_GROUP = 1;
constexpr std::uint16_t SESSION_GROUP = 2;
// Room in front of a session's received datagram for its frame header; a
// longer header moves the payload instead.
constexpr std::size_t FRAME_HEADROOM = 128;
// Sends handed to the ring at once for one socket.
constexpr std::size_t CHAIN = 64;
// Rounds of one turn before the loop gets a turn of its own.
constexpr int TURN_ROUNDS = 8;

sockaddr_in to_sockaddr_in(const udp::endpoint& e)
{
    sockaddr_in out{};
    std::memcpy(&out, e.data(), sizeof out);
    return out;
}

}  // namespace

std::unique_ptr<PathBackend> make_uring_backend(const PathParts& parts, RingRefusal& note)
{
    return UringBackend::create(parts, note);
}

std::unique_ptr<UringBackend> UringBackend::create(const PathParts& parts, RingRefusal& note)
{
    auto ring = UringRing::create(RING_ENTRIES, note);
    if (!ring)
        return nullptr;
    std::unique_ptr<UringBackend> u(new UringBackend(parts, std::move(ring)));
    const std::size_t size = sizeof(io_uring_recvmsg_out) + sizeof(sockaddr_in6) + MAX_DATAGRAM;
    u->relay_bufs_ = BufferRing::create(*u->ring_, RELAY_GROUP, RELAY_BUFFERS, size, 0, note);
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
}

io_uring_sqe* UringBackend::sqe(std::uint64_t user_data)
{
    io_uring_sqe* e = io_uring_get_sqe(r());
    if (!e) {
        io_uring_submit(r());
        e = io_uring_get_sqe(r());
    }
    // Never null after a submit: the queue it left is empty.
    io_uring_sqe_set_data64(e, user_data);
    ++live_;
    return e;
}

void UringBackend::cancel(std::uint64_t user_data)
{
    io_uring_prep_cancel64(sqe(tag(Op::cancel)), user_data, 0);
    request_turn();
}

void UringBackend::request_turn()
{
    if (in_turn_ || turn_posted_ || closed_)
        return;
    turn_posted_ = true;
    asio::post(parts_.executor, [this, keep = parts_.keep()] {
        turn_posted_ = false;
        turn();
    });
}

void UringBackend::wait_events()
{
    if (waiting_ || closed_)
        return;
    waiting_ = true;
    events_.async_read_some(asio::buffer(&event_count_, sizeof event_count_),
                            [this, keep = parts_.keep()](const std::error_code& ec, std::size_t) {
                                waiting_ = false;
                                if (ec || closed_)
                                    return;
                                turn();
                            });
}

void UringBackend::turn()
{
    if (closed_ || in_turn_)
        return;
    if (!ring_->enable()) {
        closed_ = true;  // cannot happen on a ring that was set up
        return;
    }
    in_turn_ = true;
    // Completions this turn collects itself need no wake: the eventfd is
    // quiet meanwhile, and a last look after it is back finds what came in
    // between.
    io_uring_cq_eventfd_toggle(r(), false);
    flush();
    io_uring_submit_and_get_events(r());
    for (int round = 0;; ++round) {
        process();
        flush();
        const bool to_submit = io_uring_sq_ready(r()) > 0;
        // Done once nothing is left to hand over, no completion waits, and
        // the kernel holds no completion work for this thread.
        const bool work = IO_URING_READ_ONCE(*r()->sq.kflags) & IORING_SQ_TASKRUN;
        if (!to_submit && !work && io_uring_cq_ready(r()) == 0) {
            io_uring_cq_eventfd_toggle(r(), true);
            const bool more = (IO_URING_READ_ONCE(*r()->sq.kflags) & IORING_SQ_TASKRUN) || io_uring_cq_ready(r()) > 0;
            if (!more)
                break;
            io_uring_cq_eventfd_toggle(r(), false);
        }
        if (round >= TURN_ROUNDS) {
            // Other work on the loop gets its turn; this one goes on after.
            io_uring_submit(r());
            io_uring_cq_eventfd_toggle(r(), true);
            in_turn_ = false;
            request_turn();
            return;
        }
        io_uring_submit_and_get_events(r());
    }
    in_turn_ = false;
    wait_events();
}

std::size_t UringBackend::process()
{
    std::size_t n = 0;
    io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(r(), &cqe) == 0 && cqe) {
        const io_uring_cqe copy = *cqe;
        io_uring_cqe_seen(r(), cqe);
        handle(copy);
        ++n;
    }
    return n;
}

void UringBackend::flush()
{
    if (closed_)
        return;
    const int relay_fd = parts_.relay_sock.native_handle();
    // A receive that ended for want of buffers goes again once one is free
    // (it may have come back before the receive's end was seen).
    if (relay_starved_ && relay_bufs_->held() < relay_bufs_->count())
        relay_starved_ = false;
    if (!starved_.empty() && session_bufs_->held() < session_bufs_->count()) {
        arm_.insert(arm_.end(), starved_.begin(), starved_.end());
        starved_.clear();
    }
    if (relay_on_ && !relay_recv_ && !relay_starved_ && !relay_stopped_ && parts_.relay_sock.is_open()) {
        io_uring_sqe* e = sqe(tag(Op::relay_recv));
        io_uring_prep_recvmsg_multishot(e, relay_fd, &recv_msg_, 0);
        e->flags |= IOSQE_BUFFER_SELECT;
        e->buf_group = RELAY_GROUP;
        relay_recv_ = true;
    }
    for (auto& s : arm_) {
        if (!s->watched || s->backend_slot == NO_BACKEND_SLOT || !s->socket.is_open())
            continue;
        Slot& slot = slot_of(*s);
        if (slot.recv)
            continue;
        io_uring_sqe* e = sqe(tag(Op::session_recv, s->backend_slot, slot.gen));
        io_uring_prep_recvmsg_multishot(e, s->socket.native_handle(), &recv_msg_, 0);
        e->flags |= IOSQE_BUFFER_SELECT;
        e->buf_group = SESSION_GROUP;
        slot.recv = true;
    }
    arm_.clear();
    if (!dirty_.empty() && parts_.local.known()) {
        local_len_ = static_cast<socklen_t>(parts_.local.endpoint().size());
        std::memcpy(&local_addr_, parts_.local.endpoint().data(), local_len_);
    }
    for (auto& s : dirty_) {
        if (s->backend_slot == NO_BACKEND_SLOT)
            continue;  // forgotten meanwhile; its slot may be another's now
        Slot& slot = slot_of(*s);
        slot.dirty = false;
        if (!s->socket.is_open())
            continue;
        submit_chain(slot.to_local, s->socket.native_handle(), Op::session_send, s->backend_slot, slot.gen);
    }
    dirty_.clear();
    if (relay_dirty_ && parts_.relay_sock.is_open()) {
        relay_dirty_ = false;
        submit_chain(to_relay_, relay_fd, Op::relay_send, 0, 0);
    }
}

void UringBackend::submit_chain(RingSendQueue& q, int fd, Op op, std::uint32_t slot, std::uint32_t gen)
{
    if (q.in_flight > 0 || q.empty())
        return;
    if (q.blocked) {
        if (!q.poll_armed) {
            io_uring_prep_poll_add(sqe(tag(op == Op::relay_send ? Op::relay_poll : Op::session_poll, slot, gen)), fd,
                                   POLLOUT);
            q.poll_armed = true;
        }
        return;
    }
    const std::size_t n = std::min<std::size_t>(CHAIN, q.items.size() - q.head);
    for (std::size_t i = 0; i < n; ++i) {
        RingSend& item = q.items[q.head + i];
        item.result = 0;
        io_uring_sqe* e = sqe(tag(op, slot, gen, item.bid));
        io_uring_prep_send(e, fd, item.data, item.size, MSG_DONTWAIT);
        if (op == Op::relay_send)
            io_uring_prep_send_set_addr(e, reinterpret_cast<const sockaddr*>(&relay_addr_), sizeof relay_addr_);
        else if (item.addressed)
            io_uring_prep_send_set_addr(e, reinterpret_cast<const sockaddr*>(&local_addr_), std::uint16_t(local_len_));
        // Linked: each goes only once the one before it went, so a send
        // that finds the socket full (it fails rather than waits, with
        // MSG_DONTWAIT) ends the chain and the ones behind it come back
        // cancelled; all of them go again, in order, once there is room.
        if (i + 1 < n)
            e->flags |= IOSQE_IO_LINK;
    }
    q.in_flight = std::uint16_t(n);
    q.completed = 0;
}

void UringBackend::mark_dirty(Session& s)
{
    Slot& slot = slot_of(s);
    if (!slot.dirty) {
        slot.dirty = true;
        dirty_.push_back(s.shared_from_this());
    }
    request_turn();
}

UringBackend::Slot* UringBackend::live_slot(std::uint64_t user_data)
{
    const std::uint32_t i = ring_tags::slot_of(user_data);
    if (i >= slots_.size() || !slots_[i].session || slots_[i].gen != gen_of(user_data))
        return nullptr;
    return &slots_[i];
}

void UringBackend::handle(const io_uring_cqe& cqe)
{
    if (!(cqe.flags & IORING_CQE_F_MORE))
        --live_;
    switch (op_of(cqe.user_data)) {
    case Op::relay_recv: on_relay(cqe); break;
    case Op::session_recv: on_session(cqe); break;
    case Op::session_send: on_local_sent(cqe); break;
    case Op::relay_send: on_relay_sent(cqe); break;
    case Op::session_poll:
        if (Slot* slot = live_slot(cqe.user_data)) {
            slot->to_local.poll_armed = false;
            slot->to_local.blocked = false;
            mark_dirty(*slot->session);
        }
        break;
    case Op::relay_poll:
        to_relay_.poll_armed = false;
        to_relay_.blocked = false;
        relay_dirty_ = true;
        break;
    case Op::cancel: break;
    }
}

void UringBackend::give_back_relay(std::uint16_t bid)
{
    relay_bufs_->give_back(bid);
    relay_starved_ = false;
}

void UringBackend::give_back_session(std::uint16_t bid)
{
    session_bufs_->give_back(bid);
    if (!starved_.empty()) {
        arm_.insert(arm_.end(), starved_.begin(), starved_.end());
        starved_.clear();
    }
}

void UringBackend::requeue(RingSendQueue& q, std::size_t end, std::vector<RingSend> again)
{
    if (again.empty()) {
        q.head = std::uint32_t(end);
    } else {
        again.insert(again.end(), q.items.begin() + std::ptrdiff_t(end), q.items.end());
        q.items = std::move(again);
        q.head = 0;
    }
    compact(q);
}

void UringBackend::compact(RingSendQueue& q)
{
    if (!q.empty() || q.in_flight > 0)
        return;
    q.items.clear();
    q.head = 0;
    if (q.items.capacity() > 4 * CHAIN)
        std::vector<RingSend>().swap(q.items);
}

void UringBackend::drain(std::chrono::milliseconds limit)
{
    if (!ring_->enabled()) {
        live_ = 0;  // nothing was ever submitted
        io_uring_sq* sq = &r()->sq;
        sq->sqe_tail = sq->sqe_head;  // what was prepared never goes
        return;
    }
    io_uring_prep_cancel64(sqe(tag(Op::cancel)), 0, IORING_ASYNC_CANCEL_ANY);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (live_ > 0 && std::chrono::steady_clock::now() < deadline) {
        if (io_uring_submit_and_get_events(r()) < 0)
            break;  // not the ring's thread
        if (process() == 0) {
            __kernel_timespec ts{0, 10'000'000};
            io_uring_cqe* cqe = nullptr;
            const int rc = io_uring_wait_cqe_timeout(r(), &cqe, &ts);
            if (rc < 0 && rc != -ETIME && rc != -EINTR)
                break;
        }
    }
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

void UringBackend::close()
{
    relay_on_ = false;
    relay_end_.cancel();
    // Everything in the ring is cancelled and waited for: nothing the ring
    // holds may touch a buffer once the path lets it go.
    closed_ = true;
    drain(std::chrono::milliseconds(1000));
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
