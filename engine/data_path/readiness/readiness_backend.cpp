#include "engine/data_path/readiness/readiness_backend.hpp"

#include <asio/post.hpp>

// The readiness backends made, closed, and the session sockets in and out of
// the readiness set (nothing with per-socket waits).

namespace qm {

using asio::ip::udp;

namespace {

sockaddr_in to_sockaddr(const udp::endpoint& endpoint)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    out.sin_port = htons(endpoint.port());
    return out;
}

}  // namespace

ReadinessBackend::ReadinessBackend(PathParts parts, SessionWaits waits)
    : parts_(std::move(parts)),
      relay_rx_(RELAY_RECEIVE_BATCH, MAX_DATAGRAM),
      session_rx_(SESSION_RECEIVE_BATCH, MAX_DATAGRAM),
      local_tx_(RELAY_RECEIVE_BATCH),
      upstream_(to_sockaddr(parts_.relay_addr)),
      upstream_room_(parts_.executor, asio::steady_timer::time_point::max())
{
    if (waits == SessionWaits::readiness_set && ReadinessSet::available()) {
        try {
            set_ = std::make_unique<ReadinessSet>(parts_.executor);
        } catch (const std::system_error&) {
            // No set to be had: each socket is waited for on its own.
        }
    }
}

ReadinessBackend::~ReadinessBackend() = default;

void ReadinessBackend::close()
{
    closed_ = true;
    upstream_.clear();
    upstream_room_.cancel();
    if (set_)
        set_->close();
    ready_.clear();
    next_ready_ = 0;
}

SessionSocket::Watcher ReadinessBackend::watcher() const
{
    return set_ ? SessionSocket::Watcher::readiness_set : SessionSocket::Watcher::loop;
}

bool ReadinessBackend::watch(Session& session, std::error_code& ec)
{
    if (!set_)
        return true;
    if (!set_->add(session.socket.native_handle(), &session, ec))
        return false;
    session.watched = true;
    start_ready_drain();
    return true;
}

void ReadinessBackend::unwatch(Session& session)
{
    // Out of the set before the close: the drain may hold the session in
    // the ready list of the wake at hand, and skips it.
    if (!std::exchange(session.watched, false) || !set_ || !session.socket.is_open())
        return;
    set_->remove(session.socket.native_handle());
}

Task ReadinessBackend::start_reader(const SessionPtr& session)
{
    if (!set_)
        return parts_.spawn(session_reader(session));
    // The set's drain takes the session's datagrams; its reader stands for
    // the session, holding no coroutine: a cancellation ends it, normally,
    // and from then on the session is not drained.
    return Task::idle(parts_.executor, [this, keep = parts_.owner, weak = std::weak_ptr(session)] {
        const auto alive = keep.lock();
        const auto parked = weak.lock();
        if (alive && parked)
            unwatch(*parked);
    });
}

}  // namespace qm
