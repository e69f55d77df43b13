#include "engine/data_path/session_table.hpp"

#include <cstring>
#include <utility>

namespace qm {

SessionTable::SessionTable(std::size_t cap, TrafficCounters& counters, Hooks& hooks)
    : cap_(cap), counters_(counters), hooks_(hooks)
{
}

bool SessionTable::EvictionKey::operator<(const EvictionKey& o) const
{
    if (held != o.held)
        return held > o.held;
    if (oldest != o.oldest)
        return oldest < o.oldest;
    return ip < o.ip;
}

const SessionPtr* SessionTable::find(const Remote& remote) const
{
    auto it = sessions_.find(remote);
    return it == sessions_.end() ? nullptr : &it->second;
}

SessionPtr SessionTable::session_for(const Remote& remote, double now, std::error_code& ec)
{
    if (auto it = sessions_.find(remote); it != sessions_.end()) {
        touch(*it->second, now);
        return it->second;
    }
    return open(remote, now, ec);
}

SessionPtr SessionTable::touched(const Remote& remote, double now)
{
    auto it = sessions_.find(remote);
    if (it == sessions_.end())
        return nullptr;
    touch(*it->second, now);
    return it->second;
}

SessionPtr SessionTable::open(const Remote& remote, double now, std::error_code& ec)
{
    auto session = hooks_.make_session(remote);
    std::memcpy(&session->ip, remote.ip.data(), sizeof session->ip);
    if (sessions_.size() >= cap_)
        evict_one();
    // A socket that cannot be had (descriptors or ports run out) is made
    // room for once, in the same way.
    if (!hooks_.open_socket(*session, ec) && !(evict_one() && hooks_.open_socket(*session, ec)))
        return nullptr;
    hooks_.session_opened(session);
    session->last_seen = now;
    session->activity = ++activity_count_;
    sessions_.emplace(remote, session);
    list(*session);
    // Like the open ones, the sessions opened are the peers': the pseudo
    // remote's is none, however often it is opened again.
    if (remote != pseudo_remote)
        counters_.sessions_opened.add();
    count_open();
    hooks_.peer_opened(*session);
    return session;
}

void SessionTable::touch(Session& session, double now)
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

void SessionTable::touch(const Remote& remote, double now)
{
    if (auto it = sessions_.find(remote); it != sessions_.end())
        touch(*it->second, now);
}

void SessionTable::list(Session& session)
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

void SessionTable::unlist(Session& session)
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

void SessionTable::rekey(IpSessions& ips)
{
    eviction_order_.erase(ips.key);
    ips.key.oldest = ips.oldest->activity;
    eviction_order_.insert(ips.key);
}

bool SessionTable::evict_one()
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
        remove(sessions_.at(ips.oldest->remote), PeerEnd::evicted);
        return true;
    }
    return false;
}

void SessionTable::remove(const SessionPtr& session, PeerEnd reason)
{
    SessionPtr keep = session;  // the table's reference goes first
    hooks_.peer_closed(*keep, reason);
    sessions_.erase(keep->remote);
    unlist(*keep);
    hooks_.session_closed(keep);
    count_open();
}

bool SessionTable::close(const Remote& remote, PeerEnd reason)
{
    auto it = sessions_.find(remote);
    if (it == sessions_.end())
        return false;
    remove(it->second, reason);
    return true;
}

void SessionTable::count_open()
{
    // The pseudo remote's session is no peer: a user sees the others.
    const std::size_t open = sessions_.size();
    counters_.sessions_open.set(open);
    counters_.peers_open.set(open - sessions_.count(pseudo_remote));
}

void SessionTable::reopen(const SessionPtr& session)
{
    auto fresh = hooks_.make_session(session->remote);
    fresh->ip = session->ip;
    std::error_code ec;
    if (!hooks_.open_socket(*fresh, ec)) {
        remove(session, PeerEnd::evicted);
        return;
    }
    fresh->last_seen = session->last_seen;
    fresh->activity = session->activity;
    fresh->traffic = session->traffic;
    fresh->traffic_changed = session->traffic_changed;
    // The fresh session takes the old one's place in its address's list.
    fresh->older = std::exchange(session->older, nullptr);
    fresh->newer = std::exchange(session->newer, nullptr);
    auto& ips = by_ip_.at(fresh->ip);
    (fresh->older ? fresh->older->newer : ips.oldest) = fresh.get();
    (fresh->newer ? fresh->newer->older : ips.newest) = fresh.get();
    sessions_[fresh->remote] = fresh;
    hooks_.session_closed(session);
    hooks_.session_opened(fresh);
    hooks_.peer_opened(*fresh);
}

void SessionTable::sweep(double now, double idle_limit)
{
    std::vector<Remote> idle;
    for (auto& [remote, session] : sessions_) {
        // Written so that a NaN limit never matches.
        if (now - session->last_seen > idle_limit)
            idle.push_back(remote);
    }
    for (const auto& remote : idle) {
        auto it = sessions_.find(remote);
        if (it == sessions_.end())
            continue;
        remove(it->second, PeerEnd::idle);
    }
    count_open();
}

void SessionTable::close_all()
{
    const std::vector<SessionPtr> sessions = snapshot();
    for (auto& session : sessions)
        hooks_.peer_closed(*session, PeerEnd::run_ended);
    sessions_.clear();
    by_ip_.clear();
    eviction_order_.clear();
    for (auto& session : sessions) {
        session->older = session->newer = nullptr;
        hooks_.session_closed(session);
    }
    counters_.sessions_open.set(0);
    counters_.peers_open.set(0);
}

std::vector<SessionPtr> SessionTable::snapshot() const
{
    std::vector<SessionPtr> out;
    out.reserve(sessions_.size());
    for (auto& [remote, session] : sessions_)
        out.push_back(session);
    return out;
}

}  // namespace qm
