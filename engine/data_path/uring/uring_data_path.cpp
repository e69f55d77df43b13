#include "engine/task/clock.hpp"
#include "engine/data_path/data_path_parts.hpp"
#include "engine/run/engine_texts.hpp"
#include "engine/data_path/uring/uring_ring.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

// The data path's io_uring backend: one ring for the run, one multishot
// receive on the relay socket and one on each session socket, the kernel
// picking receive buffers from two buffer rings. A datagram is never copied
// on its way: downstream payloads go to the local service straight from the
// relay's buffer; upstream frames are built in place in front of the payload.
// Sends to one socket go in order, a linked chain at a time. The loop waits
// on the ring's eventfd; each wake runs a turn: collect completions, handle
// them, hand the sends and receives they produced to the ring in one call.

namespace qm {

using asio::ip::udp;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using namespace data_path_parts;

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
// the epoll path's queue bound of 4 MiB. Few buffers also keep the pages they
// touch few (measured: more buffers cost resident memory, not speed).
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

// What a completion belongs to: 4 bits of kind, 16 of buffer, 20 of the
// session's generation, 24 of its place.
enum class Op : std::uint64_t {
    relay_recv = 1,
    relay_send,
    relay_poll,
    session_recv,
    session_send,
    session_poll,
    cancel
};
constexpr std::uint32_t GEN_MASK = (1u << 20) - 1;
constexpr std::uint32_t NO_SLOT = UINT32_MAX;

std::uint64_t tag(Op op, std::uint32_t slot = 0, std::uint32_t gen = 0, std::uint16_t bid = 0)
{
    return std::uint64_t(op) << 60 | std::uint64_t(bid) << 44 | std::uint64_t(gen & GEN_MASK) << 24 | (slot & 0xFFFFFF);
}
Op op_of(std::uint64_t t)
{
    return Op(t >> 60);
}
std::uint16_t bid_of(std::uint64_t t)
{
    return std::uint16_t(t >> 44);
}
std::uint32_t gen_of(std::uint64_t t)
{
    return std::uint32_t(t >> 24) & GEN_MASK;
}
std::uint32_t slot_of(std::uint64_t t)
{
    return std::uint32_t(t & 0xFFFFFF);
}

}  // namespace

struct DataPath::Uring {
    Uring(DataPath& p, std::unique_ptr<UringRing> r)
        : path(p),
          ring(std::move(r)),
          events(p.executor_),
          relay_end(p.executor_, asio::steady_timer::time_point::max())
    {
        recv_msg.msg_namelen = sizeof(sockaddr_in6);
        relay_addr = to_sockaddr_in(p.config_.relay_addr);
    }
    ~Uring();

    static sockaddr_in to_sockaddr_in(const udp::endpoint& e)
    {
        sockaddr_in out{};
        std::memcpy(&out, e.data(), sizeof out);
        return out;
    }

    DataPath& path;
    std::unique_ptr<UringRing> ring;
    std::unique_ptr<BufferRing> relay_bufs;
    std::unique_ptr<BufferRing> session_bufs;
    asio::posix::stream_descriptor events;
    std::uint64_t event_count = 0;
    bool waiting = false;
    bool turn_posted = false;
    bool in_turn = false;
    bool closed = false;
    // Requests in the ring whose last completion has not come yet.
    std::size_t live = 0;
    msghdr recv_msg{};

    // The relay socket.
    bool relay_on = false;       // its receive is wanted
    bool relay_recv = false;     // ...and in the ring
    bool relay_starved = false;  // ended for want of buffers
    bool relay_stopped = false;  // saw the stop flag
    bool relay_dirty = false;
    asio::steady_timer relay_end;  // never expires: cancelled to end the relay task
    sockaddr_in relay_addr{};
    RingSendQueue to_relay;
    sockaddr_storage local_addr{};
    socklen_t local_len = 0;

    // The sessions by their place in the ring.
    std::vector<Session*> slots;
    std::vector<std::uint32_t> gens;
    std::vector<std::uint32_t> free_slots;
    std::vector<SessionPtr> dirty;    // sends to hand to the ring
    std::vector<SessionPtr> arm;      // receives to hand to the ring
    std::vector<SessionPtr> starved;  // receives paused for want of buffers

    io_uring* r() { return ring->get(); }
    io_uring_sqe* sqe(std::uint64_t user_data);
    void request_turn();
    void wait_events();
    void turn();
    std::size_t process();
    void flush();
    void handle(const io_uring_cqe& cqe);
    Session* live_session(std::uint32_t slot, std::uint32_t gen) const
    {
        return slot < slots.size() && slots[slot] && gens[slot] == gen ? slots[slot] : nullptr;
    }
    void mark_dirty(Session& s);
    void submit_chain(RingSendQueue& q, int fd, Op op, std::uint32_t slot, std::uint32_t gen);
    void cancel(std::uint64_t user_data);

    void on_relay(const io_uring_cqe& cqe);
    void relay_datagram(std::uint16_t bid, int length);
    void end_relay();
    void on_session(const io_uring_cqe& cqe);
    void session_datagram(Session& s, std::uint16_t bid, int length);
    bool from_local(const sockaddr* source) const;
    void on_local_sent(const io_uring_cqe& cqe);
    void settle_local(Session& s);
    void on_relay_sent(const io_uring_cqe& cqe);
    void settle_relay();
    void give_back_relay(std::uint16_t bid);
    void give_back_session(std::uint16_t bid);
    void compact(RingSendQueue& q);
    // After a batch: what must go again first, in order, then the rest.
    void requeue(RingSendQueue& q, std::size_t end, std::vector<RingSend> again);
    void drain(std::chrono::milliseconds limit);
};

void DataPath::UringDeleter::operator()(Uring* uring) const
{
    delete uring;
}

std::unique_ptr<DataPath::Uring, DataPath::UringDeleter> DataPath::make_uring(RingRefusal& note)
{
    auto ring = UringRing::create(RING_ENTRIES, note);
    if (!ring)
        return nullptr;
    std::unique_ptr<Uring, UringDeleter> u(new Uring(*this, std::move(ring)));
    const std::size_t size = sizeof(io_uring_recvmsg_out) + sizeof(sockaddr_in6) + MAX_DATAGRAM;
    u->relay_bufs = BufferRing::create(*u->ring, RELAY_GROUP, RELAY_BUFFERS, size, 0, note);
    if (!u->relay_bufs)
        return nullptr;
    u->session_bufs = BufferRing::create(*u->ring, SESSION_GROUP, SESSION_BUFFERS, size, FRAME_HEADROOM, note);
    if (!u->session_bufs)
        return nullptr;
    std::error_code ec;
    u->events.assign(::dup(u->ring->event_fd()), ec);
    if (ec) {
        note = {engine_text::call_failed("eventfd", ec.message()), ec.value()};
        return nullptr;
    }
    return u;
}

DataPath::Uring::~Uring()
{
    if (live > 0)
        drain(std::chrono::milliseconds(500));
    if (live > 0) {
        // The kernel may still write into the buffers: they are left mapped.
        relay_bufs->abandon();
        session_bufs->abandon();
    }
}

io_uring_sqe* DataPath::Uring::sqe(std::uint64_t user_data)
{
    io_uring_sqe* e = io_uring_get_sqe(r());
    if (!e) {
        io_uring_submit(r());
        e = io_uring_get_sqe(r());
    }
    // Never null after a submit: the queue it left is empty.
    io_uring_sqe_set_data64(e, user_data);
    ++live;
    return e;
}

void DataPath::Uring::cancel(std::uint64_t user_data)
{
    io_uring_prep_cancel64(sqe(tag(Op::cancel)), user_data, 0);
    request_turn();
}

void DataPath::Uring::request_turn()
{
    if (in_turn || turn_posted || closed)
        return;
    turn_posted = true;
    asio::post(path.executor_, [self = path.shared_from_this()] {
        auto& u = *self->uring_;
        u.turn_posted = false;
        u.turn();
    });
}

void DataPath::Uring::wait_events()
{
    if (waiting || closed)
        return;
    waiting = true;
    events.async_read_some(asio::buffer(&event_count, sizeof event_count),
                           [self = path.shared_from_this()](const std::error_code& ec, std::size_t) {
                               auto& u = *self->uring_;
                               u.waiting = false;
                               if (ec || u.closed)
                                   return;
                               u.turn();
                           });
}

void DataPath::Uring::turn()
{
    if (closed || in_turn)
        return;
    if (!ring->enable()) {
        closed = true;  // cannot happen on a ring that was set up
        return;
    }
    in_turn = true;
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
            in_turn = false;
            request_turn();
            return;
        }
        io_uring_submit_and_get_events(r());
    }
    in_turn = false;
    wait_events();
}

std::size_t DataPath::Uring::process()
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

void DataPath::Uring::flush()
{
    if (closed)
        return;
    const int relay_fd = path.relay_sock_.native_handle();
    // A receive that ended for want of buffers goes again once one is free
    // (it may have come back before the receive's end was seen).
    if (relay_starved && relay_bufs->held() < relay_bufs->count())
        relay_starved = false;
    if (!starved.empty() && session_bufs->held() < session_bufs->count()) {
        arm.insert(arm.end(), starved.begin(), starved.end());
        starved.clear();
    }
    if (relay_on && !relay_recv && !relay_starved && !relay_stopped && path.relay_sock_.is_open()) {
        io_uring_sqe* e = sqe(tag(Op::relay_recv));
        io_uring_prep_recvmsg_multishot(e, relay_fd, &recv_msg, 0);
        e->flags |= IOSQE_BUFFER_SELECT;
        e->buf_group = RELAY_GROUP;
        relay_recv = true;
    }
    for (auto& s : arm) {
        if (!s->watched || s->ring_slot == NO_SLOT || s->ring_recv || !s->socket.is_open())
            continue;
        io_uring_sqe* e = sqe(tag(Op::session_recv, s->ring_slot, s->ring_gen));
        io_uring_prep_recvmsg_multishot(e, s->socket.native_handle(), &recv_msg, 0);
        e->flags |= IOSQE_BUFFER_SELECT;
        e->buf_group = SESSION_GROUP;
        s->ring_recv = true;
    }
    arm.clear();
    if (!dirty.empty() && path.local_endpoint_) {
        local_len = static_cast<socklen_t>(path.local_endpoint_->size());
        std::memcpy(&local_addr, path.local_endpoint_->data(), local_len);
    }
    for (auto& s : dirty) {
        s->ring_dirty = false;
        if (s->ring_slot == NO_SLOT || !s->socket.is_open())
            continue;
        submit_chain(s->to_local, s->socket.native_handle(), Op::session_send, s->ring_slot, s->ring_gen);
    }
    dirty.clear();
    if (relay_dirty && path.relay_sock_.is_open()) {
        relay_dirty = false;
        submit_chain(to_relay, relay_fd, Op::relay_send, 0, 0);
    }
}

void DataPath::Uring::submit_chain(RingSendQueue& q, int fd, Op op, std::uint32_t slot, std::uint32_t gen)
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
            io_uring_prep_send_set_addr(e, reinterpret_cast<const sockaddr*>(&relay_addr), sizeof relay_addr);
        else if (item.addressed)
            io_uring_prep_send_set_addr(e, reinterpret_cast<const sockaddr*>(&local_addr), std::uint16_t(local_len));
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

void DataPath::Uring::mark_dirty(Session& s)
{
    if (!s.ring_dirty) {
        s.ring_dirty = true;
        dirty.push_back(s.shared_from_this());
    }
    request_turn();
}

void DataPath::Uring::handle(const io_uring_cqe& cqe)
{

    if (!(cqe.flags & IORING_CQE_F_MORE))
        --live;
    switch (op_of(cqe.user_data)) {
    case Op::relay_recv: on_relay(cqe); break;
    case Op::session_recv: on_session(cqe); break;
    case Op::session_send: on_local_sent(cqe); break;
    case Op::relay_send: on_relay_sent(cqe); break;
    case Op::session_poll:
        if (Session* s = live_session(slot_of(cqe.user_data), gen_of(cqe.user_data))) {
            s->to_local.poll_armed = false;
            s->to_local.blocked = false;
            mark_dirty(*s);
        }
        break;
    case Op::relay_poll:
        to_relay.poll_armed = false;
        to_relay.blocked = false;
        relay_dirty = true;
        break;
    case Op::cancel: break;
    }
}

void DataPath::Uring::give_back_relay(std::uint16_t bid)
{
    relay_bufs->give_back(bid);
    relay_starved = false;
}

void DataPath::Uring::give_back_session(std::uint16_t bid)
{
    session_bufs->give_back(bid);
    if (!starved.empty()) {
        arm.insert(arm.end(), starved.begin(), starved.end());
        starved.clear();
    }
}

void DataPath::Uring::on_relay(const io_uring_cqe& cqe)
{
    const bool has_buffer = cqe.flags & IORING_CQE_F_BUFFER;
    const auto bid = std::uint16_t(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    if (has_buffer)
        relay_bufs->took();
    if (!(cqe.flags & IORING_CQE_F_MORE)) {
        relay_recv = false;
        if (cqe.res == -ENOBUFS)
            relay_starved = true;
    }
    if (closed || relay_stopped || !relay_on) {
        if (has_buffer)
            give_back_relay(bid);
        return;
    }
    if (cqe.res >= 0 && has_buffer)
        relay_datagram(bid, cqe.res);
    // A receive came to an end (a datagram, or an error): the stop flag is
    // looked at after each, and the datagram at hand was handled as usual.
    if (cqe.res != -ENOBUFS && path.stop_requested())
        end_relay();
}

void DataPath::Uring::relay_datagram(std::uint16_t bid, int length)
{
    auto* out = io_uring_recvmsg_validate(relay_bufs->data(bid), length, &recv_msg);
    // Truncation cannot happen (each buffer holds the largest datagram);
    // were it to, the datagram is dropped, never delivered cut.
    if (!out || (out->flags & MSG_TRUNC) || out->namelen < sizeof(sockaddr_in)) {
        give_back_relay(bid);
        return;
    }
    const auto* source = static_cast<const sockaddr_in*>(io_uring_recvmsg_name(out));
    if (source->sin_family != AF_INET || source->sin_addr.s_addr != path.relay_ip_) {
        path.counters_.dropped_foreign.add();
        give_back_relay(bid);
        return;
    }
    const auto* payload = static_cast<const char*>(io_uring_recvmsg_payload(out, &recv_msg));
    const auto size = io_uring_recvmsg_payload_length(out, length, &recv_msg);
    const Downstream d = classify_downstream(std::string_view(payload, size));
    if (d.switches_to_v2)
        path.use_v2_ = true;
    if (d.kind == Downstream::Kind::dropped) {
        path.counters_.dropped_malformed.add();
        give_back_relay(bid);
        return;
    }
    const Remote& remote = d.kind == Downstream::Kind::v2 ? d.remote : pseudo_remote;
    std::error_code ec;
    SessionPtr session = path.session_for(remote, path.config_.now(), ec);
    if (!session) {
        path.counters_.dropped_no_session.add();
        give_back_relay(bid);
        return;
    }
    if (!session->connected && !path.local_endpoint_) {
        if (!path.hold_for_local(session, d.payload))
            path.counters_.dropped_send_failed.add();
        give_back_relay(bid);
        return;
    }
    const auto n = std::uint32_t(d.payload.size());
    session->to_local.items.push_back({d.payload.data(), n, n, bid, !session->connected, 0});
    mark_dirty(*session);
}

void DataPath::Uring::end_relay()
{
    relay_stopped = true;
    if (relay_recv)
        cancel(tag(Op::relay_recv));
    relay_end.cancel();
}

bool DataPath::Uring::from_local(const sockaddr* source) const
{
    if (!path.local_endpoint_)
        return false;
    if (source->sa_family == AF_INET && path.local_endpoint_->address().is_v4()) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(source);
        return ntohs(in->sin_port) == path.local_port_ && in->sin_addr.s_addr == path.local_ip_;
    }
    if (source->sa_family == AF_INET6 && path.local_endpoint_->address().is_v6()) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(source);
        return ntohs(in6->sin6_port) == path.local_port_ &&
               std::memcmp(&in6->sin6_addr, &path.local_ip6_, sizeof in6->sin6_addr) == 0;
    }
    return false;
}

void DataPath::Uring::on_session(const io_uring_cqe& cqe)
{
    const bool has_buffer = cqe.flags & IORING_CQE_F_BUFFER;
    const auto bid = std::uint16_t(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    if (has_buffer)
        session_bufs->took();
    Session* s = live_session(slot_of(cqe.user_data), gen_of(cqe.user_data));
    if (s && !(cqe.flags & IORING_CQE_F_MORE)) {
        s->ring_recv = false;
        if (s->watched && !closed) {
            if (cqe.res == -ENOBUFS)
                starved.push_back(s->shared_from_this());
            else
                arm.push_back(s->shared_from_this());
        }
    }
    // A session that left (or whose reader ended) is not drained any more.
    if (!s || !s->watched || closed) {
        if (has_buffer)
            give_back_session(bid);
        return;
    }
    if (cqe.res < 0) {
        if (cqe.res == -ECONNREFUSED)
            path.counters_.local_refused.add();
        return;
    }
    if (has_buffer)
        session_datagram(*s, bid, cqe.res);
}

void DataPath::Uring::session_datagram(Session& s, std::uint16_t bid, int length)
{
    auto* out = io_uring_recvmsg_validate(session_bufs->data(bid), length, &recv_msg);
    if (!out || (out->flags & MSG_TRUNC)) {
        give_back_session(bid);
        return;
    }
    // Every datagram is checked, also on a connected socket: a connect does
    // not take back what others sent before it.
    if (out->namelen == 0 || !from_local(static_cast<const sockaddr*>(io_uring_recvmsg_name(out)))) {
        path.counters_.dropped_foreign.add();
        give_back_session(bid);
        return;
    }
    auto* payload = static_cast<char*>(io_uring_recvmsg_payload(out, &recv_msg));
    const auto size = io_uring_recvmsg_payload_length(out, length, &recv_msg);
    if (size == 0) {
        give_back_session(bid);  // no activity, nothing to send
        return;
    }
    path.touch(s, path.config_.now());
    const auto header = upstream_header(path.prefixes_, path.use_v2_, s.remote);
    if (!header) {
        give_back_session(bid);
        return;
    }
    if (header->size() + size > MAX_DATAGRAM) {
        // Too large for one UDP datagram once framed: a send failure.
        path.counters_.dropped_send_failed.add();
        give_back_session(bid);
        return;
    }
    // The frame is built where the datagram lies: the header goes in front
    // of the payload, or, when longer than the room there, at the buffer's
    // start with the payload moved up behind it.
    char* base = session_bufs->base(bid);
    char* frame = payload - header->size();
    if (frame < base) {
        frame = base;
        std::memmove(base + header->size(), payload, size);
    }
    write_upstream(*header, std::string_view(), frame);
    to_relay.items.push_back({frame, std::uint32_t(header->size() + size), std::uint32_t(size), bid, true, 0});
    relay_dirty = true;
    request_turn();
}

void DataPath::Uring::on_local_sent(const io_uring_cqe& cqe)
{
    const std::uint16_t bid = bid_of(cqe.user_data);
    Session* s = live_session(slot_of(cqe.user_data), gen_of(cqe.user_data));
    if (!s) {
        // Its session closed meanwhile: counted as sent if it went.
        if (cqe.res >= 0) {
            path.counters_.to_local_datagrams.add();
            path.counters_.to_local_bytes.add(std::uint64_t(cqe.res));
        }
        give_back_relay(bid);
        return;
    }
    if (s->to_local.complete(bid, cqe.res))
        settle_local(*s);
}

void DataPath::Uring::settle_local(Session& s)
{
    RingSendQueue& q = s.to_local;
    const std::size_t end = q.head + std::exchange(q.in_flight, 0);
    q.completed = 0;
    std::vector<RingSend> again;  // in their order, ahead of what was not sent yet
    for (std::size_t i = q.head; i < end; ++i) {
        RingSend& item = q.items[i];
        const RingSendQueue::End how = q.end_of(item);
        if (how == RingSendQueue::End::again) {
            again.push_back(item);
            continue;
        }
        if (how == RingSendQueue::End::sent) {
            path.counters_.to_local_datagrams.add();
            path.counters_.to_local_bytes.add(item.payload_size);
        } else {
            if (!item.addressed) {
                if (item.result == -ECONNREFUSED)
                    path.counters_.local_refused.add();
                if (path.local_endpoint_) {
                    // The connected send failed (the service refused an
                    // earlier datagram): once more with the address spelled
                    // out.
                    item.addressed = true;
                    again.push_back(item);
                    continue;
                }
            }
            if (!path.hold_for_local(s.shared_from_this(), std::string_view(item.data, item.payload_size)))
                path.counters_.dropped_send_failed.add();
        }
        give_back_relay(item.bid);
    }
    requeue(q, end, std::move(again));
    if (!q.empty())
        mark_dirty(s);
}

void DataPath::Uring::requeue(RingSendQueue& q, std::size_t end, std::vector<RingSend> again)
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

void DataPath::Uring::on_relay_sent(const io_uring_cqe& cqe)
{
    const std::uint16_t bid = bid_of(cqe.user_data);
    RingSendQueue& q = to_relay;
    if (closed) {
        give_back_session(bid);
        return;
    }
    if (q.complete(bid, cqe.res))
        settle_relay();
}

void DataPath::Uring::settle_relay()
{
    RingSendQueue& q = to_relay;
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
        if (how == RingSendQueue::End::sent) {
            path.counters_.to_relay_datagrams.add();
            path.counters_.to_relay_bytes.add(item.payload_size);
        } else {
            path.counters_.dropped_send_failed.add();  // lost; the rest go on
        }
        give_back_session(item.bid);
    }
    requeue(q, end, std::move(again));
    if (!q.empty())
        relay_dirty = true;
}

void DataPath::Uring::compact(RingSendQueue& q)
{
    if (!q.empty() || q.in_flight > 0)
        return;
    q.items.clear();
    q.head = 0;
    if (q.items.capacity() > 4 * CHAIN)
        std::vector<RingSend>().swap(q.items);
}

void DataPath::Uring::drain(std::chrono::milliseconds limit)
{
    if (!ring->enabled()) {
        live = 0;  // nothing was ever submitted
        io_uring_sq* sq = &r()->sq;
        sq->sqe_tail = sq->sqe_head;  // what was prepared never goes
        return;
    }
    io_uring_prep_cancel64(sqe(tag(Op::cancel)), 0, IORING_ASYNC_CANCEL_ANY);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (live > 0 && std::chrono::steady_clock::now() < deadline) {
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

bool DataPath::uring_watch(Session& session, std::error_code&)
{
    Uring& u = *uring_;
    std::uint32_t slot;
    if (!u.free_slots.empty()) {
        slot = u.free_slots.back();
        u.free_slots.pop_back();
    } else {
        slot = std::uint32_t(u.slots.size());
        u.slots.push_back(nullptr);
        u.gens.push_back(0);
    }
    u.gens[slot] = (u.gens[slot] + 1) & GEN_MASK;
    u.slots[slot] = &session;
    session.ring_slot = slot;
    session.ring_gen = u.gens[slot];
    u.arm.push_back(session.shared_from_this());
    u.request_turn();
    return true;
}

void DataPath::uring_unwatch(Session& session)
{
    Uring& u = *uring_;
    if (session.ring_recv && session.ring_slot != NO_SLOT)
        u.cancel(tag(Op::session_recv, session.ring_slot, session.ring_gen));
}

void DataPath::uring_forget(Session& session)
{
    Uring& u = *uring_;
    const std::uint32_t slot = session.ring_slot;
    if (slot == NO_SLOT)
        return;
    RingSendQueue& q = session.to_local;
    // What waited behind the sends in the ring goes now, if the socket takes
    // it at once; the sends in the ring complete on their own.
    const int fd = session.socket.native_handle();
    for (std::size_t i = q.head + q.in_flight; i < q.items.size(); ++i) {
        const RingSend& item = q.items[i];
        ssize_t sent = -1;
        if (fd >= 0 && !closed_ && item.addressed && local_endpoint_)
            sent = ::sendto(fd, item.data, item.size, MSG_DONTWAIT, local_endpoint_->data(), local_endpoint_->size());
        else if (fd >= 0 && !closed_ && !item.addressed)
            sent = ::send(fd, item.data, item.size, MSG_DONTWAIT);
        if (sent >= 0) {
            counters_.to_local_datagrams.add();
            counters_.to_local_bytes.add(item.payload_size);
        } else if (!closed_) {
            counters_.dropped_send_failed.add();  // the path closing drops what waits, uncounted
        }
        u.give_back_relay(item.bid);
    }
    if (q.poll_armed)
        u.cancel(tag(Op::session_poll, slot, session.ring_gen));
    q = RingSendQueue();
    if (session.ring_recv)
        u.cancel(tag(Op::session_recv, slot, session.ring_gen));
    u.slots[slot] = nullptr;
    u.free_slots.push_back(slot);
    session.ring_slot = NO_SLOT;
    session.ring_recv = false;
}

void DataPath::uring_close()
{

    Uring& u = *uring_;
    u.relay_on = false;
    u.relay_end.cancel();
    // Everything in the ring is cancelled and waited for: nothing the ring
    // holds may touch a buffer once the path lets it go.
    u.closed = true;
    u.drain(std::chrono::milliseconds(1000));
    std::error_code ec;
    u.events.close(ec);
    u.dirty.clear();
    u.arm.clear();
    u.starved.clear();
}

TaskBody DataPath::uring_relay_loop()
{
    if (stop_requested())
        co_return TaskEnd::cancelled;
    Uring& u = *uring_;
    u.relay_on = true;
    u.request_turn();
    co_await u.relay_end.async_wait(as_tuple(use_awaitable));
    if (u.relay_stopped)
        co_return TaskEnd::cancelled;
    // Cancelled while it waited: no more receives on the relay socket.
    u.relay_on = false;
    if (u.relay_recv && !u.closed)
        u.cancel(tag(Op::relay_recv));
    co_return TaskEnd::normal;
}

}  // namespace qm
