#include "engine/data_path/drain_pace.hpp"
#include "engine/data_path/readiness/readiness_backend.hpp"
#include "engine/task/loop_waits.hpp"
#include "platform/socket_error.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <utility>

// The session sockets on the readiness backends: a reader task per socket
// that waits on it through the loop, or the readiness set's drain. Either
// receives only what the upstream queue has room for, so that however many
// sessions wake while the relay socket is full, the queue stays within its
// bounds.

namespace qm {

using asio::ip::udp;

namespace {

// Ready sessions taken from the readiness set at once.
constexpr std::size_t READY_LIST = 64;

}  // namespace

TaskBody ReadinessBackend::session_reader(SessionPtr session)
{
    // Only a session the loop watches has a reader of its own.
    auto& socket = *session->socket.loop_socket();
    DrainPace pace;
    for (;;) {
        const DrainPace::Next next = pace.next();
        if (next == DrainPace::Next::wait) {
            // Waited for here rather than through wait_readable(): an idle
            // session then holds one coroutine frame, not two.
            auto [wait_ec] =
                co_await socket.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
            const bool cancelled = co_await cancelled_here();
            if (cancelled || wait_ec == asio::error::operation_aborted || !socket.is_open())
                co_return TaskEnd::normal;
        } else if (next == DrainPace::Next::yield) {
            const bool cancelled = co_await yield_to_loop();
            if (cancelled)
                co_return TaskEnd::normal;
        }
        // A wait for room ends like a wait for a datagram.
        if (upstream_.room() == 0) {
            const bool room = co_await wait_for_upstream_room();
            if (!room)
                co_return TaskEnd::normal;
        }
        const std::size_t limit = receive_limit();
        std::error_code ec;
        const std::size_t count = session_rx_.receive(socket.native_handle(), ec, limit);
        // Fewer than asked for: nothing more was waiting.
        pace.took(count, limit);
        if (ec) {
            if (would_block(ec))
                continue;
            if (!socket.is_open())
                co_return TaskEnd::normal;
            if (is_refused(ec))
                parts_.counters.local_refused.add();
            pace.failed();
            continue;
        }
        // The batch is shared by all readers: it is emptied into the queue
        // before this reader waits for anything.
        take_from_session(*session, count);
    }
}

void ReadinessBackend::start_ready_drain()
{
    if (std::exchange(drain_started_, true))
        return;
    // The first turn looks for ready sessions before it waits: sockets may
    // have datagrams waiting already.
    asio::post(parts_.executor, [this, keep = parts_.keep()] { drain_ready_sessions(); });
}

void ReadinessBackend::wait_for_ready_sessions()
{
    set_->async_wait([this, keep = parts_.keep()](std::error_code ec) {
        if (ec || closed_)
            return;
        drain_ready_sessions();
    });
}

// One turn of the readiness set's drain. Each session of the ready list gets
// one receive, in order, before any gets a second (a session that had more
// than one receive takes is in the next list again: the set is
// level-triggered). The turn ends, giving the loop back, after a budget of
// datagrams; while the upstream queue has no room it stops and the ready
// sessions wait in the set until room comes. Once the list is done it waits
// on the set, which ends at once while any socket is ready.
void ReadinessBackend::drain_ready_sessions()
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
            const std::size_t n = all_taken ? 0 : set_->take_ready(keys);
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
            asio::post(parts_.executor, [this, keep = parts_.keep()] { drain_ready_sessions(); });
            return;
        }
        if (upstream_.room() == 0) {
            on_upstream_room([this] { drain_ready_sessions(); });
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

std::size_t ReadinessBackend::drain_session(Session& session)
{
    std::error_code ec;
    const std::size_t count = session_rx_.receive(session.socket.native_handle(), ec, receive_limit());
    if (ec) {
        if (is_refused(ec))
            parts_.counters.local_refused.add();
        return would_block(ec) ? 0 : 1;  // an error counts as one, as for a reader of its own
    }
    take_from_session(session, count);
    return count;
}

}  // namespace qm
