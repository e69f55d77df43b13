#pragma once

// The sessions of one run, keyed by remote: opened on demand, touched on
// activity, swept when idle, and evicted fairly when the table is full.
//
// Admission. The table holds at most `cap` sessions; a new remote that finds
// it full (or finds no socket to be had) takes the place of the least
// recently active session of the remote IP that holds the most sessions, so a
// sender that opens many only ever recycles its own once it holds the most,
// and never pushes out an address that holds fewer. Among addresses that hold
// equally many, the one whose least recently active session is oldest gives
// way.

#include "engine/data_path/session.hpp"
#include "engine/data_path/traffic_counters.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace qm {

class SessionTable {
public:
    // What the owner does as sessions come and go: the socket, its watch by
    // the backend, the connect and the reader are the owner's.
    class Hooks {
    public:
        virtual SessionPtr make_session(const Remote& remote) = 0;
        // Opens the session's socket and has the backend watch it; false
        // with the reason in `ec` (the socket closed again).
        virtual bool open_socket(Session& session, std::error_code& ec) = 0;
        // The session is about to join the table, its socket open.
        virtual void session_opened(const SessionPtr& session) = 0;
        // The session has left the table: its reader ends, its socket closes.
        virtual void session_closed(const SessionPtr& session) = 0;
        // The remote's session has joined the table, or its socket has
        // another local address (then this comes again for the same remote,
        // without a close).
        virtual void peer_opened(const Session& session) = 0;
        // The remote's session is about to leave the table, its socket still
        // open, for `reason`.
        virtual void peer_closed(const Session& session, PeerEnd reason) = 0;

    protected:
        ~Hooks() = default;
    };

    SessionTable(std::size_t cap, TrafficCounters& counters, Hooks& hooks);
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    const SessionPtr* find(const Remote& remote) const;
    // The remote's session, touched, or opened when it has none; null when
    // no socket could be had for it (the reason in `ec`).
    SessionPtr session_for(const Remote& remote, double now, std::error_code& ec);

    // Activity: the last seen time, and the session to the recent end of its
    // address's list. Constant time; the eviction order catches up lazily.
    void touch(Session& session, double now);
    void touch(const Remote& remote, double now);

    // Closes the remote's session for `reason`; false when it has none.
    bool close(const Remote& remote, PeerEnd reason);
    // Closes every session idle for strictly longer than `idle_limit`
    // seconds (a NaN limit closes none).
    void sweep(double now, double idle_limit);
    // Closes the session that gives way; false when the table is empty.
    bool evict_one();
    // Gives the session a fresh socket, its place and its traffic kept (the
    // session closes, as evicted, when none can be had).
    void reopen(const SessionPtr& session);
    // The session's socket has another local address now (connected at
    // last, or to another address): its peer is opened again there.
    void readdressed(const Session& session) { hooks_.peer_opened(session); }
    // Closes every session, as the run ending.
    void close_all();

    // Calls `f` with each session, in no order; `f` leaves the table alone.
    template <typename F> void for_each(F&& f) const
    {
        for (const auto& [remote, session] : sessions_)
            f(*session);
    }

    std::vector<SessionPtr> snapshot() const;
    std::size_t size() const { return sessions_.size(); }
    std::size_t cap() const { return cap_; }

private:
    struct EvictionKey {
        std::size_t held;
        std::uint64_t oldest;  // activity count of the address's least recent session
        std::uint32_t ip;
        bool operator<(const EvictionKey& o) const;  // the next to give way first
    };
    // One remote IP's sessions, least recently active first, and the key
    // under which it stands in the eviction order.
    struct IpSessions {
        std::size_t held = 0;
        Session* oldest = nullptr;
        Session* newest = nullptr;
        EvictionKey key{};
    };

    SessionPtr open(const Remote& remote, double now, std::error_code& ec);
    void remove(const SessionPtr& session, PeerEnd reason);
    void count_open();
    void list(Session& session);
    void unlist(Session& session);
    void rekey(IpSessions& ips);

    std::size_t cap_;
    TrafficCounters& counters_;
    Hooks& hooks_;
    std::unordered_map<Remote, SessionPtr, RemoteHash> sessions_;
    std::unordered_map<std::uint32_t, IpSessions> by_ip_;
    std::set<EvictionKey> eviction_order_;
    // Counts every activity of every session: orders them exactly, also
    // those of one receive batch, which share one time.
    std::uint64_t activity_count_ = 0;
};

}  // namespace qm
