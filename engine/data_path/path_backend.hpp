#pragma once

// How a data path moves its datagrams: one class per way of waiting for the
// sockets (readiness waits, io_uring), behind this interface. The path's own
// code calls only these; the per-datagram rules (downstream.hpp,
// upstream.hpp) are the same for every backend.

#include "engine/data_path/data_path_backend.hpp"
#include "engine/data_path/downstream.hpp"
#include "engine/data_path/local_target.hpp"
#include "engine/data_path/relay_watch.hpp"
#include "engine/data_path/session.hpp"
#include "engine/data_path/session_table.hpp"
#include "engine/data_path/session_waits.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "engine/data_path/upstream.hpp"
#include "engine/data_path/upstream_queue.hpp"
#include "engine/io/session_socket.hpp"
#include "engine/task/stop_flag.hpp"
#include "engine/task/task.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <system_error>

namespace qm {

// What a backend works with, all owned by the path.
struct PathParts {
    asio::any_io_executor executor;
    asio::ip::udp::socket& relay_sock;
    asio::ip::udp::endpoint relay_addr;
    std::function<double()> now;
    std::shared_ptr<StopFlag> stop;
    TrafficCounters& counters;
    SessionTable& table;
    LocalTarget& local;
    DownstreamRules& downstream;
    UpstreamRules& upstream;
    // The path itself: held by every handler a backend leaves on the loop.
    std::weak_ptr<void> owner;
    // Set once the path closes: what a closing session still held is
    // dropped then, not sent.
    const bool& closing;
    // Told whenever a receive from the relay socket failed with a refusal,
    // so that its error queue is emptied at once.
    RelayWatch& relay_watch;

    bool stop_requested() const { return stop && stop->is_set(); }
    std::shared_ptr<void> keep() const { return owner.lock(); }
    Task spawn(TaskBody body) const { return Task::spawn(executor, std::move(body), keep()); }
};

class PathBackend {
public:
    virtual ~PathBackend() = default;

    virtual DataPathBackend kind() const = 0;
    // The kind of socket a session gets: one the loop waits on, or a plain
    // one the backend waits on itself.
    virtual SessionSocket::Watcher watcher() const = 0;

    // Start: the relay reader's body (relay to sessions). It ends as
    // cancelled once it saw the stop flag, normally when cancelled.
    virtual TaskBody relay_reader() = 0;
    // A session's reader (session to relay): a task that receives, or one
    // that stands for the session while the backend receives for it; ended
    // by cancellation, normally.
    virtual Task start_reader(const SessionPtr& session) = 0;

    // Watch a session's socket once it is open; false with the reason in
    // `ec`. Unwatch when its reader ends or before it closes.
    virtual bool watch(Session& session, std::error_code& ec) = 0;
    virtual void unwatch(Session& session) = 0;
    // Just before the session's socket closes: what the backend still held
    // for it goes as best it can, and its place is given up. A backend that
    // still needs the descriptor takes it over (SessionSocket::release) and
    // closes it itself.
    virtual void forget(Session& session) = 0;

    // The path closes: nothing more is received or sent.
    virtual void close() = 0;

    // The relay moved: what goes toward it from now on goes to `relay`.
    virtual void move_relay(const asio::ip::udp::endpoint& relay) = 0;

    // For tests and the benchmark: how the session sockets are waited for,
    // and the queue toward the relay (null where the backend has none).
    virtual SessionWaits session_waits() const { return SessionWaits::per_socket; }
    virtual const UpstreamQueue* upstream_queue() const { return nullptr; }
};

}  // namespace qm
