#include "engine/task/clock.hpp"
#include "engine/data_path/data_path_parts.hpp"

#include <cstring>
#include <system_error>
#include <utility>

// The session table: sessions opened and closed, the idle sweep, and the
// descriptor budget with the eviction order that keeps a full table fair.

namespace qm {

using asio::ip::udp;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using namespace data_path_parts;

bool DataPath::EvictionKey::operator<(const EvictionKey& o) const
{
    if (held != o.held)
        return held > o.held;
    if (oldest != o.oldest)
        return oldest < o.oldest;
    return ip < o.ip;
}

void DataPath::session_touch(const Remote& remote)
{
    if (auto it = sessions_.find(remote); it != sessions_.end())
        touch(*it->second, config_.now());
}

SessionSocket& DataPath::ensure_session(const Remote& remote)
{
    std::error_code ec;
    SessionPtr session = session_for(remote, config_.now(), ec);
    if (!session)
        throw std::system_error(ec);
    return session->socket;
}

DataPath::SessionPtr DataPath::session_for(const Remote& remote, double now, std::error_code& ec)
{
    if (auto it = sessions_.find(remote); it != sessions_.end()) {
        touch(*it->second, now);
        return it->second;
    }
    return open_session(remote, now, ec);
}

DataPath::SessionPtr DataPath::open_session(const Remote& remote, double now, std::error_code& ec)
{
    auto session = make_session(remote);
    std::memcpy(&session->ip, remote.ip.data(), sizeof session->ip);
    if (sessions_.size() >= cap_)
        evict_one();
    // A socket that cannot be had (descriptors or ports run out) is made
    // room for once, in the same way.
    if (!open_socket(*session, ec) && !(evict_one() && open_socket(*session, ec)))
        return nullptr;

    // The local service is reached through a connected socket. A host not
    // resolved yet, or a connect that fails, leaves it unconnected; then only
    // datagrams from the service's address count, and none while it is not
    // known.
    if (local_endpoint_)
        connect_session(*session);
    else if (!lookup_started_)
        poll_local_lookup();

    session->reader = start_reader(session);
    session->last_seen = now;
    session->activity = ++activity_count_;
    sessions_.emplace(remote, session);
    list_session(*session);
    counters_.sessions_opened.add();
    counters_.sessions_open.set(sessions_.size());
    return session;
}

DataPath::SessionPtr DataPath::make_session(const Remote& remote) const
{
    return std::make_shared<Session>(executor_, remote,
                                     ready_set_ || uring_ ? SessionSocket::Watcher::readiness_set
                                                          : SessionSocket::Watcher::loop);
}

bool DataPath::open_socket(Session& session, std::error_code& ec)
{
    std::error_code ignored;
    unwatch(session);
    session.socket.close(ignored);
    // The local service's family; IPv4 while a name is not resolved yet.
    const udp protocol = local_endpoint_ ? local_endpoint_->protocol() : udp::v4();
    session.socket.open(protocol, ec);
    if (ec)
        return false;
    // Descriptors are handed out lowest first, so this one's number says how
    // many at least are in use.
    const auto fd = static_cast<std::size_t>(session.socket.native_handle());
    if (descriptor_limit_ && fd + 1 + config_.descriptor_reserve > descriptor_limit_) {
        ec = std::make_error_code(std::errc::too_many_files_open);
        session.socket.close(ignored);
        return false;
    }
    session.socket.bind(udp::endpoint(protocol, 0), ec);
    if (!ec)
        session.socket.non_blocking(true, ec);
    if (!ec)
        watch(session, ec);
    if (ec) {
        session.socket.close(ignored);
        return false;
    }
    return true;
}

void DataPath::touch(Session& session, double now)
{
    session.last_seen = now;
    session.activity = ++activity_count_;
    if (!session.newer)
        return;  // already the most recent of its address (or not listed)
    auto& ips = by_ip_.at(session.ip);
    // Out of the list...
    session.newer->older = session.older;
    if (session.older)
        session.older->newer = session.newer;
    else
        ips.oldest = session.newer;
    // ...and in again at the recent end.
    session.older = ips.newest;
    session.newer = nullptr;
    ips.newest->newer = &session;
    ips.newest = &session;
}

void DataPath::list_session(Session& session)
{
    auto& ips = by_ip_[session.ip];
    if (ips.held > 0)
        eviction_order_.erase(ips.key);
    session.older = ips.newest;
    session.newer = nullptr;
    if (ips.newest)
        ips.newest->newer = &session;
    else
        ips.oldest = &session;
    ips.newest = &session;
    ++ips.held;
    ips.key = {ips.held, ips.oldest->activity, session.ip};
    eviction_order_.insert(ips.key);
}

void DataPath::unlist_session(Session& session)
{
    auto it = by_ip_.find(session.ip);
    if (it == by_ip_.end())
        return;
    auto& ips = it->second;
    eviction_order_.erase(ips.key);
    (session.older ? session.older->newer : ips.oldest) = session.newer;
    (session.newer ? session.newer->older : ips.newest) = session.older;
    session.older = session.newer = nullptr;
    if (--ips.held == 0) {
        by_ip_.erase(it);
        return;
    }
    ips.key = {ips.held, ips.oldest->activity, session.ip};
    eviction_order_.insert(ips.key);
}

void DataPath::rekey(IpSessions& ips)
{
    eviction_order_.erase(ips.key);
    ips.key.oldest = ips.oldest->activity;
    eviction_order_.insert(ips.key);
}

bool DataPath::evict_one()
{
    // An address's key is stale when its least recent session has been
    // active since the key was made: the key then is older than the truth,
    // so it comes up early and is put right before anything is decided.
    while (!eviction_order_.empty()) {
        const EvictionKey key = *eviction_order_.begin();
        auto& ips = by_ip_.at(key.ip);
        if (ips.oldest->activity != key.oldest) {
            rekey(ips);
            continue;
        }
        counters_.record_eviction(key.ip, key.held);
        remove_session(sessions_.at(ips.oldest->remote));
        return true;
    }
    return false;
}

void DataPath::remove_session(const SessionPtr& session)
{
    SessionPtr keep = session;  // the table's reference goes first
    sessions_.erase(keep->remote);
    unlist_session(*keep);
    close_session(keep);
    counters_.sessions_open.set(sessions_.size());
}

void DataPath::reopen_session(const SessionPtr& session)
{
    auto fresh = make_session(session->remote);
    fresh->ip = session->ip;
    std::error_code ec;
    if (!open_socket(*fresh, ec)) {
        remove_session(session);
        return;
    }
    fresh->last_seen = session->last_seen;
    fresh->activity = session->activity;
    // The fresh session takes the old one's place in its address's list.
    fresh->older = std::exchange(session->older, nullptr);
    fresh->newer = std::exchange(session->newer, nullptr);
    auto& ips = by_ip_.at(fresh->ip);
    (fresh->older ? fresh->older->newer : ips.oldest) = fresh.get();
    (fresh->newer ? fresh->newer->older : ips.newest) = fresh.get();
    sessions_[fresh->remote] = fresh;
    close_session(session);
    connect_session(*fresh);
    fresh->reader = start_reader(fresh);
}

Task DataPath::reader_of(const Remote& remote) const
{
    auto it = sessions_.find(remote);
    return it == sessions_.end() ? Task() : it->second->reader;
}

std::optional<std::uint16_t> DataPath::session_local_port(const Remote& remote) const
{
    auto it = sessions_.find(remote);
    if (it == sessions_.end())
        return std::nullopt;
    std::error_code ec;
    auto endpoint = it->second->socket.local_endpoint(ec);
    if (ec)
        return std::nullopt;
    return endpoint.port();
}

void DataPath::close_session(const SessionPtr& session)
{
    session->reader.cancel();
    // Out of the readiness set before the close: the set's drain may hold
    // the session in the ready list of the wake at hand, and skips it.
    unwatch(*session);
    if (uring_)
        uring_forget(*session);
    std::error_code ec;
    session->socket.close(ec);
}

bool DataPath::watch(Session& session, std::error_code& ec)
{
    if (uring_) {
        if (!uring_watch(session, ec))
            return false;
        session.watched = true;
        return true;
    }
    if (!ready_set_)
        return true;
    if (!ready_set_->add(session.socket.native_handle(), &session, ec))
        return false;
    session.watched = true;
    start_ready_drain();
    return true;
}

void DataPath::unwatch(Session& session)
{
    if (uring_ && std::exchange(session.watched, false)) {
        uring_unwatch(session);
        return;
    }
    if (!std::exchange(session.watched, false) || !ready_set_ || !session.socket.is_open())
        return;
    ready_set_->remove(session.socket.native_handle());
}

void DataPath::sweep(double now)
{
    std::vector<Remote> idle;
    for (auto& [remote, session] : sessions_) {
        // Written so that a NaN limit never matches.
        if (now - session->last_seen > config_.session_idle_sec)
            idle.push_back(remote);
    }
    for (const auto& remote : idle) {
        auto it = sessions_.find(remote);
        if (it == sessions_.end())
            continue;
        remove_session(it->second);
    }
    counters_.sessions_open.set(sessions_.size());
}

}  // namespace qm
