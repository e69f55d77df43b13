#pragma once

// One remote peer's session: its own socket toward the local service, the
// reader that stands for it, and its place in the session table's activity
// lists. Whatever a backend keeps per session it keeps in a table of its own,
// found through `backend_slot`.

#include "engine/formats/datagram_formats.hpp"
#include "engine/io/session_socket.hpp"
#include "engine/run/status_events.hpp"
#include "engine/task/task.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

namespace qm {

inline constexpr std::uint32_t NO_BACKEND_SLOT = UINT32_MAX;

struct Session : std::enable_shared_from_this<Session> {
    // A session whose backend waits for its socket itself has a socket the
    // loop does not watch.
    Session(const asio::any_io_executor& executor, const Remote& r, SessionSocket::Watcher watcher)
        : socket(executor, watcher), remote(r)
    {
    }

    SessionSocket socket;
    Remote remote;
    Task reader;
    double last_seen = 0;
    // Connected to the local service. Each sender is still checked: what
    // reached the socket before the connect stays queued after it.
    bool connected = false;
    // Watched by the backend: unwatched before the socket closes, and when
    // the reader ends, so that no backend drains a session that has left.
    bool watched = false;
    // Traffic has gone through since the open peers' figures last said so.
    bool traffic_changed = false;
    // The session's place in its backend's own table, given out by the
    // backend when it watches the session.
    std::uint32_t backend_slot = NO_BACKEND_SLOT;
    // The remote's address (network order) and the neighbours in its
    // address's list, least recent first.
    std::uint32_t ip = 0;
    std::uint64_t activity = 0;  // the table's activity count at its last activity
    Session* older = nullptr;
    Session* newer = nullptr;
    // What went through this session each way, by the rules of each
    // direction: delivered to the local service, and framed for the relay.
    PeerTraffic traffic;
};

using SessionPtr = std::shared_ptr<Session>;

struct RemoteHash {
    std::size_t operator()(const Remote& r) const noexcept
    {
        std::uint64_t key = std::uint64_t(r.ip[0]) << 40 | std::uint64_t(r.ip[1]) << 32 | std::uint64_t(r.ip[2]) << 24 |
                            std::uint64_t(r.ip[3]) << 16 | r.port;
        return std::hash<std::uint64_t>{}(key * 0x9E3779B97F4A7C15ull);
    }
};

}  // namespace qm
