#include "engine/data_path/readiness/ready_set_backend.hpp"

#include "engine/data_path/drain_pace.hpp"
#include "engine/task/loop_waits.hpp"
#include "platform/socket_error.hpp"

#include <asio/post.hpp>

#include <array>
#include <utility>

namespace qm {

namespace {

// Ready sessions taken from the readiness set at once.
constexpr std::size_t READY_LIST = 64;

}  // namespace

ReadySetBackend::ReadySetBackend(PathParts parts, std::unique_ptr<ReadinessSet> set)
    : ReadinessBackend(std::move(parts)), set_(std::move(set))
{
}

void ReadySetBackend::close()
{
    ReadinessBackend::close();
    set_->close();
    ready_.clear();
    next_ready_ = 0;
}

bool ReadySetBackend::watch(Session& session, std::error_code& ec)
{
    if (!set_->add(session.socket.native_handle(), &session, ec))
        return false;
    session.watched = true;
    start_drain();
    return true;
}

void ReadySetBackend::unwatch(Session& session)
{
    // Out of the set before the close: the drain may hold the session in
    // the ready list of the wake at hand, and skips it.
    if (!std::exchange(session.watched, false) || !session.socket.is_open())
        return;
    set_->remove(session.socket.native_handle());
}

Task ReadySetBackend::start_reader(const SessionPtr& session)
{
    // Holding no coroutine: a cancellation ends it, normally, and from then
    // on the session is not drained.
    return Task::idle(parts_.executor, [this, keep = parts_.owner, weak = std::weak_ptr(session)] {
        const auto alive = keep.lock();
        const auto parked = weak.lock();
        if (alive && parked)
            unwatch(*parked);
    });
}

void ReadySetBackend::start_drain()
{
    if (std::exchange(drain_started_, true))
        return;
    // The first turn looks for ready sessions before it waits: sockets may
    // have datagrams waiting already.
    asio::post(parts_.executor, [this, keep = parts_.keep()] { drain_ready_sessions(); });
}

void ReadySetBackend::wait_for_ready_sessions()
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
void ReadySetBackend::drain_ready_sessions()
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
        if (upstream_full()) {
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

std::size_t ReadySetBackend::drain_session(Session& session)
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
