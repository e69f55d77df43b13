#include "engine/data_path/uring/uring_backend.hpp"
#include "engine/data_path/uring/uring_limits.hpp"
#include "engine/io/udp_offload.hpp"

#include <asio/post.hpp>

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include <cstring>
#include <utility>

// The io_uring backend's turns: completions collected and handled, then the
// receives and sends they produced handed to the ring in one call; and the
// batches of sends to one socket, in order.

namespace qm {

using namespace ring_tags;
using namespace uring_limits;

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
        io_uring_prep_recvmsg_multishot(e, relay_fd, &relay_msg_, 0);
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
        submit_batch(slot.to_local, s->socket.native_handle(), Op::session_send, s->backend_slot, slot.gen);
    }
    dirty_.clear();
    if (relay_dirty_ && parts_.relay_sock.is_open()) {
        relay_dirty_ = false;
        submit_to_relay(relay_fd);
    }
}

bool UringBackend::wait_for_room(RingSendQueue& q, int fd, Op op, std::uint32_t slot, std::uint32_t gen)
{
    if (q.in_flight > 0 || q.empty())
        return true;
    if (q.blocked) {
        if (!q.poll_armed) {
            io_uring_prep_poll_add(sqe(tag(op == Op::relay_send ? Op::relay_poll : Op::session_poll, slot, gen)), fd,
                                   POLLOUT);
            q.poll_armed = true;
        }
        return true;
    }
    return false;
}

bool UringBackend::takes_for_sure(RingSendQueue& q, int fd, std::uint64_t need)
{
    if (need > q.room) {
        std::uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof info;
        q.room = 0;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0) {
            // A datagram socket counts what it holds in the first, a stream
            // in the second.
            const std::uint64_t held = std::max(info[SK_MEMINFO_WMEM_ALLOC], info[SK_MEMINFO_WMEM_QUEUED]);
            const std::uint64_t size = info[SK_MEMINFO_SNDBUF];
            q.room = std::uint32_t(std::min<std::uint64_t>(size > held ? size - held : 0, UINT32_MAX));
        }
        if (need > q.room)
            return false;
    }
    q.room -= std::uint32_t(need);
    return true;
}

// Sends without waiting (MSG_DONTWAIT): one that finds the socket full fails
// rather than waits, and it and the ones behind it go again, in order, once
// the socket has room. Unlinked where the socket takes the whole batch for
// sure, linked otherwise (see ring_send_queue.hpp).
void UringBackend::submit_batch(RingSendQueue& q, int fd, Op op, std::uint32_t slot, std::uint32_t gen)
{
    if (wait_for_room(q, fd, op, slot, gen))
        return;
    const std::size_t n = std::min<std::size_t>(BATCH, q.items.size() - q.head);
    std::uint64_t need = 0;
    for (std::size_t i = 0; i < n; ++i)
        need += RingSendQueue::charge_of(q.items[q.head + i].size);
    const bool linked = !takes_for_sure(q, fd, need);
    for (std::size_t i = 0; i < n; ++i) {
        RingSend& item = q.items[q.head + i];
        item.result = 0;
        item.completed = false;
        io_uring_sqe* e = sqe(tag(op, slot, gen, item.bid));
        io_uring_prep_send(e, fd, item.data, item.size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (item.addressed)
            io_uring_prep_send_set_addr(e, reinterpret_cast<const sockaddr*>(&local_addr_), std::uint16_t(local_len_));
        if (linked && i + 1 < n)
            e->flags |= IOSQE_IO_LINK;
    }
    q.in_flight = std::uint16_t(n);
    q.completed = 0;
}

// The batch toward the relay: runs of equal-size frames (the last of a run
// may be shorter) as one segmented message each, within the kernel's limits;
// a frame that cannot join a run goes as a message of its own.
void UringBackend::submit_to_relay(int fd)
{
    RingSendQueue& q = to_relay_;
    if (wait_for_room(q, fd, Op::relay_send, 0, 0))
        return;
    const bool segment = segmented_ && !std::exchange(relay_plain_once_, false);
    const std::size_t items = std::min(relay_iov_.size(), q.items.size() - q.head);
    relay_runs_.clear();
    std::size_t run_bytes = 0, segment_size = 0, n = 0;
    for (; n < items; ++n) {
        const RingSend& item = q.items[q.head + n];
        relay_iov_[n] = {const_cast<char*>(item.data), item.size};
        if (!relay_runs_.empty()) {
            RelayRun& last = relay_runs_.back();
            const bool joins = segment && segment_size > 0 && segment_size <= MAX_SEGMENT_SIZE &&
                               item.size <= segment_size && last.count < MAX_SEGMENTS &&
                               run_bytes + item.size <= MAX_SEGMENTED_BYTES &&
                               q.items[q.head + n - 1].size == segment_size;
            if (joins) {
                ++last.count;
                run_bytes += item.size;
                continue;
            }
        }
        if (relay_runs_.size() == BATCH)
            break;
        relay_runs_.push_back({std::uint32_t(n), 1});
        run_bytes = segment_size = item.size;
    }
    std::uint64_t need = 0;
    for (std::size_t i = 0; i < n; ++i)
        need += RingSendQueue::charge_of(q.items[q.head + i].size);
    const bool linked = !takes_for_sure(q, fd, need);
    for (std::size_t m = 0; m < relay_runs_.size(); ++m) {
        const RelayRun& run = relay_runs_[m];
        io_uring_sqe* e = sqe(tag(Op::relay_send, 0, 0, std::uint16_t(m)));
        if (run.count == 1) {
            const RingSend& item = q.items[q.head + run.first];
            io_uring_prep_send(e, fd, item.data, item.size, MSG_DONTWAIT | MSG_NOSIGNAL);
            io_uring_prep_send_set_addr(e, reinterpret_cast<const sockaddr*>(&relay_addr_), sizeof relay_addr_);
        } else {
            set_segmented_message(relay_headers_[m], &relay_iov_[run.first], run.count, &relay_addr_,
                                  sizeof relay_addr_, relay_controls_[m],
                                  std::uint16_t(q.items[q.head + run.first].size));
            io_uring_prep_sendmsg(e, fd, &relay_headers_[m], MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (linked && m + 1 < relay_runs_.size())
            e->flags |= IOSQE_IO_LINK;
    }
    for (std::size_t i = 0; i < n; ++i) {
        q.items[q.head + i].result = 0;
        q.items[q.head + i].completed = false;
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
    if (relay_holds_[bid] > 1) {
        --relay_holds_[bid];
        return;
    }
    relay_holds_[bid] = 0;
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
    if (q.items.capacity() > 4 * BATCH)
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

}  // namespace qm
