#include "engine/task/clock.hpp"
#include "engine/data_path/data_path_parts.hpp"
#include "engine/data_path/drain_pace.hpp"
#include "engine/data_path/relay_offload.hpp"
#include "engine/task/loop_waits.hpp"
#include "platform/socket_error.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <utility>

// Upstream: from the sessions to the relay. The session readers take what the
// local service answered, frame it and queue it; the queue goes to the relay
// once the loop turn's other work is done. Its pair is downstream.cpp.

namespace qm {

using asio::ip::udp;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using namespace data_path_parts;

namespace {

// Ready sessions taken from the readiness set at once.
constexpr std::size_t READY_LIST = 64;

}  // namespace

void DataPath::take_from_local(Session& session, std::size_t count)
{
    const double now = config_.now();
    for (std::size_t i = 0; i < count; ++i) {
        if (!from_local_service(session, i)) {
            counters_.dropped_foreign.add();
            continue;
        }
        const std::string_view payload = reader_rx_.datagram(i);
        if (payload.empty())
            continue;  // no activity, nothing to send
        // A reader receives only while its session is in the table (the
        // sweep cancels it and closes its socket on removal), so touching
        // its own session is touching the remote's.
        touch(session, now);
        const auto header = upstream_header(prefixes_, use_v2_, session.remote);
        if (!header)
            continue;
        // Too large for one UDP datagram once framed: refused before it is
        // copied, a send failure like any other.
        const bool queued = upstream_.push(*header, payload);
        if (!queued)
            counters_.dropped_send_failed.add();
    }
    if (!upstream_.empty())
        schedule_upstream_flush();
}

void DataPath::schedule_upstream_flush()
{
    if (flush_scheduled_)
        return;
    flush_scheduled_ = true;
    // Posted behind the handlers already queued, the readers woken in this
    // turn among them: their datagrams go out in the same call.
    asio::post(executor_, [self = shared_from_this()] { self->flush_upstream(); });
}

void DataPath::flush_upstream()
{
    flush_scheduled_ = false;
    if (closed_)
        return;
    const UpstreamQueue::Sent sent = upstream_.send(relay_sock_.native_handle());
    counters_.to_relay_datagrams.add(sent.datagrams);
    counters_.to_relay_bytes.add(sent.payload_bytes);
    counters_.dropped_send_failed.add(sent.failed);
    if (sent.segmentation_refused != 0)
        counters_.record_udp_offload(
            sends_refused(counters_.udp_offload().value_or(UdpOffloadFigures{}), sent.segmentation_refused));
    if (sent.would_block) {
        flush_scheduled_ = true;
        relay_sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
            self->flush_scheduled_ = false;
            if (ec || self->closed_) {
                self->upstream_.clear();
                self->upstream_room_.cancel();
                return;
            }
            self->flush_upstream();
        });
        return;
    }
    if (room_waiters_ > 0)
        upstream_room_.cancel();
}

asio::awaitable<bool> DataPath::wait_for_upstream_room()
{
    while (upstream_.room() == 0 && !closed_) {
        // The timer never expires: a flush that made room cancels the wait.
        ++room_waiters_;
        co_await upstream_room_.async_wait(as_tuple(use_awaitable));
        --room_waiters_;
        const bool cancelled = co_await cancelled_here();
        if (cancelled)
            co_return false;
    }
    co_return !closed_;
}

TaskBody DataPath::local_reader(SessionPtr session)
{
    // Only a session the loop watches has a reader of its own.
    auto& socket = *session->socket.loop_socket();
    DrainPace pace;
    for (;;) {
        const DrainPace::Next next = pace.next();
        if (next == DrainPace::Next::wait) {
            // Waited for here rather than through wait_readable(): an idle
            // session then holds one coroutine frame, not two.
            auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_read, as_tuple(use_awaitable));
            const bool cancelled = co_await cancelled_here();
            if (cancelled || wait_ec == asio::error::operation_aborted || !socket.is_open())
                co_return TaskEnd::normal;
        } else if (next == DrainPace::Next::yield) {
            const bool cancelled = co_await yield_to_loop();
            if (cancelled)
                co_return TaskEnd::normal;
        }
        // What a reader receives goes into the upstream queue at once, so it
        // receives only what the queue has room for: however many readers
        // wake while the relay socket is full, the queue stays within its
        // bounds. A wait here ends like a wait for a datagram.
        if (upstream_.room() == 0) {
            const bool room = co_await wait_for_upstream_room();
            if (!room)
                co_return TaskEnd::normal;
        }
        const std::size_t limit = std::min(reader_rx_.capacity(), upstream_.room());
        std::error_code ec;
        const std::size_t count = reader_rx_.receive(socket.native_handle(), ec, limit);
        // Fewer than asked for: nothing more was waiting.
        pace.took(count, limit);
        if (ec) {
            if (would_block(ec))
                continue;
            if (!socket.is_open())
                co_return TaskEnd::normal;
            if (is_refused(ec))
                counters_.local_refused.add();
            pace.failed();
            continue;
        }
        // The batch is shared by all readers: it is emptied into the queue
        // before this reader waits for anything.
        take_from_local(*session, count);
    }
}

Task DataPath::start_reader(const SessionPtr& session)
{
    if (!ready_set_ && !uring_)
        return spawn_task(local_reader(session));
    // The session's datagrams are taken by the readiness set's drain or by
    // the ring; its reader stands for the session, holding no coroutine: a
    // cancellation ends it, normally, and from then on the session is not
    // drained.
    return Task::idle(executor_, [path = weak_from_this(), weak = std::weak_ptr(session)] {
        const auto self = path.lock();
        const auto parked = weak.lock();
        if (self && parked)
            self->unwatch(*parked);
    });
}

void DataPath::start_ready_drain()
{
    if (std::exchange(ready_drain_started_, true))
        return;
    // The first turn looks for ready sessions before it waits: sockets may
    // have datagrams waiting already.
    asio::post(executor_, [self = shared_from_this()] { self->drain_ready_sessions(); });
}

void DataPath::wait_for_ready_sessions()
{
    ready_set_->async_wait([self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed_)
            return;
        self->drain_ready_sessions();
    });
}

// One turn of the readiness set's drain. Each session of the ready list gets
// one receive, in order, before any gets a second (a session that had more
// than one receive takes is in the next list again: the set is
// level-triggered). The turn ends, giving the loop back, after a budget of
// datagrams; while the upstream queue has no room it stops and the ready
// sessions wait in the set until room comes. Once the list is done it waits
// on the set, which ends at once while any socket is ready.
void DataPath::drain_ready_sessions()
{
    if (closed_)
        return;
    DrainPace pace;
    std::array<void*, READY_LIST> keys;
    for (;;) {
        if (next_ready_ == ready_.size()) {
            // A list shorter than asked for was all there was: the turn waits
            // on the set, whose wait ends at once if any socket is still (or
            // again) ready. A full list may have left some out.
            const bool all_taken = !ready_.empty() && ready_.size() < keys.size();
            ready_.clear();
            next_ready_ = 0;
            const std::size_t n = all_taken ? 0 : ready_set_->take_ready(keys);
            if (n == 0) {
                wait_for_ready_sessions();
                return;
            }
            // Every key in the list is a session in the set: one leaves the
            // set before it can be destroyed, and nothing ran since the list
            // was taken.
            for (std::size_t i = 0; i < n; ++i)
                ready_.push_back(static_cast<Session*>(keys[i])->shared_from_this());
        }
        const DrainPace::Next next = pace.next();
        if (next == DrainPace::Next::yield) {
            asio::post(executor_, [self = shared_from_this()] { self->drain_ready_sessions(); });
            return;
        }
        if (upstream_.room() == 0) {
            ++room_waiters_;
            upstream_room_.async_wait([self = shared_from_this()](const std::error_code&) {
                --self->room_waiters_;
                self->drain_ready_sessions();
            });
            return;
        }
        const SessionPtr session = std::move(ready_[next_ready_++]);
        // Closed, or its reader cancelled, since the list was taken: a
        // session that has left is never drained again.
        if (!session->watched || session->reader.cancel_requested() || session->reader.done()) {
            unwatch(*session);
            continue;
        }
        // Whatever one session had, the turn goes on to the next ready
        // one: only the budget ends it.
        const std::size_t taken = drain_session(*session);
        pace.took(taken, taken);
    }
}

std::size_t DataPath::drain_session(Session& session)
{
    const std::size_t limit = std::min(reader_rx_.capacity(), upstream_.room());
    std::error_code ec;
    const std::size_t count = reader_rx_.receive(session.socket.native_handle(), ec, limit);
    if (ec) {
        if (is_refused(ec))
            counters_.local_refused.add();
        return would_block(ec) ? 0 : 1;  // an error counts as one, as for a reader of its own
    }
    take_from_local(session, count);
    return count;
}

}  // namespace qm
