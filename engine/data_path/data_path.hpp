#pragma once

// The data path of one tunnel run: the relay socket, one local socket per
// remote peer (a session), and the tasks that move datagrams between them.
// Everything here lives on the run's single event loop thread.

#include "engine/data_path/data_path_backend.hpp"
#include "engine/data_path/downstream.hpp"
#include "engine/data_path/local_target.hpp"
#include "engine/data_path/path_backend.hpp"
#include "engine/data_path/relay_watch.hpp"
#include "engine/data_path/session_table.hpp"
#include "engine/data_path/session_waits.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "engine/data_path/upstream.hpp"
#include "engine/data_path/upstream_queue.hpp"
#include "engine/formats/datagram_formats.hpp"
#include "engine/io/session_socket.hpp"
#include "engine/run/run_timing.hpp"
#include "engine/run/status_events.hpp"
#include "engine/task/background_lookup.hpp"
#include "engine/task/clock.hpp"
#include "engine/task/stop_flag.hpp"
#include "engine/task/task.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

inline constexpr double DEFAULT_SESSION_IDLE_SEC = 90.0;
inline constexpr double SWEEP_PERIOD_SEC = 5.0;
inline constexpr double PEER_FIGURES_PERIOD_SEC = 1.0;
// Descriptors kept free for what the tunnel itself needs besides its sessions
// (a renewal request, the window): a new remote is refused a session rather
// than eat into them.
inline constexpr std::size_t DEFAULT_DESCRIPTOR_RESERVE = 64;

struct DataPathConfig {
    asio::ip::udp::endpoint relay_addr;  // relay IPv4 address, tunnel port
    std::string local_host;              // an IPv4 or IPv6 literal, or a host name
    std::uint16_t local_port = 0;
    std::string token_b;          // the token's UTF-8 bytes
    double hello_interval = 1.0;  // seconds, at least 0.25
    double session_idle_sec = DEFAULT_SESSION_IDLE_SEC;
    double sweep_period = SWEEP_PERIOD_SEC;  // seconds between idle sweeps
    // Seconds between the open peers' figures (PeerFiguresEvent).
    double peer_figures_period = PEER_FIGURES_PERIOD_SEC;
    std::size_t descriptor_reserve = DEFAULT_DESCRIPTOR_RESERVE;
    // The most sessions at once. The path derives its own cap from the
    // descriptor limit and the machine's ephemeral port range; this lowers
    // it, never raises it (0: the derived cap alone).
    std::size_t max_sessions = 0;
    // The readiness set falls back to per-socket waits where there is none.
    SessionWaits session_waits = SessionWaits::readiness_set;
    // With io_uring the session sockets each have a receive of their own in
    // the ring, and session_waits plays no part. A ring that cannot be had
    // leaves the path on epoll.
    DataPathBackend backend = DataPathBackend::epoll;
    // The relay socket's UDP offloads (segmented sends toward the relay,
    // coalesced receives from it) where the kernel takes them, on either
    // backend; off: one datagram per message.
    bool udp_offload = true;
    // Where the local service is on IPv4 loopback: each remote IP's sessions
    // bind to that IP's own source address in 127.0.0.0/8 (true), or every
    // session to the one shared source (false). Elsewhere all share it.
    bool per_ip_sources = true;
    // Each datagram to the local service goes with the PROXY protocol
    // version 2 header in front of its payload (the remote as source, the
    // relay's address and the tunnel's port as destination); what the
    // service answers goes upstream as it is.
    bool proxy_header = false;
    // Looks a local host name up (empty: the system's resolver). Tests hold
    // a lookup back, or change its answer, through it.
    LocalResolver resolve_local;
    // Seconds between lookups of a local host name that resolved.
    double local_lookup_refresh = LOCAL_LOOKUP_REFRESH_SEC;
    // The clock that session idleness is measured on, in seconds. Monotonic,
    // so that a step of the system clock neither sweeps live sessions nor
    // keeps dead ones; tests step their own.
    std::function<double()> now = monotonic_now;
    // Who may open a session (the allow and deny lists); set_peer_filter()
    // replaces it while the path runs.
    PeerFilter peer_filter;
    // Where the path counts its traffic; a fresh set when none is given.
    std::shared_ptr<TrafficCounters> counters;
    std::shared_ptr<StopFlag> stop;
    StatusSink push;
};

class DataPath final : public std::enable_shared_from_this<DataPath>, private SessionTable::Hooks {
public:
    // Takes over the bound relay socket.
    static std::shared_ptr<DataPath> create(asio::ip::udp::socket relay_sock, DataPathConfig config);

    DataPath(const DataPath&) = delete;
    DataPath& operator=(const DataPath&) = delete;
    ~DataPath();

    // Gives the remote's local socket, opening its session and starting its
    // reader when it has none. Never waits. A full table, or a socket that
    // cannot be had, makes room by evicting a session (see SessionTable). Throws
    // std::system_error when the socket cannot be created or bound, or would
    // eat into the descriptor reserve, even then.
    SessionSocket& ensure_session(const Remote& remote);
    void session_touch(const Remote& remote);

    // Starts the run's tasks on the path's loop, in this order: the reader of
    // the pseudo remote's session (opened here), the HELLO sender, the relay
    // reader, the idle sweep and the open peers' figures. Each is added to `tasks` as soon as it
    // exists, so that whoever cancels them reaches it even if starting the
    // next one failed. Throws std::system_error when the pseudo remote's
    // socket cannot be had (nothing is added then).
    void start_tasks(std::vector<Task>& tasks);

    // Replaces the filter of new remotes, and closes the open session of
    // every remote that the new one refuses, as the sweep closes an idle
    // session; later datagrams of such a remote are dropped as refused.
    void set_peer_filter(PeerFilter filter);

    // The relay moved to `relay` (its new address, the same tunnel port):
    // the HELLOs and the traffic toward the relay go there from now on, its
    // datagrams count from there, and every session stays as it is.
    void move_relay(const asio::ip::udp::endpoint& relay);
    // The run's latest lookup of the relay failed (`why`), or answered: part
    // of the relay's warning (see relay_watch.hpp).
    void relay_lookup_failed(const std::string& why) { relay_watch_.lookup_failed(why); }
    void relay_lookup_answered() { relay_watch_.lookup_answered(); }
    const asio::ip::udp::endpoint& relay_address() const { return config_.relay_addr; }

    // The reader task of a remote's session (invalid when it has none).
    Task reader_of(const Remote& remote) const;

    // Cancels every reader, closes every session socket, empties the table and
    // closes the relay socket. The cancelled tasks finish on the loop later.
    void close_all();

    // Readable from any thread.
    const TrafficCounters& counters() const { return counters_; }
    std::shared_ptr<const TrafficCounters> shared_counters() const { return config_.counters; }

    // For tests and the benchmark.
    bool use_v2() const { return use_v2_; }
    std::size_t session_count() const { return table_.size(); }
    std::size_t session_cap() const { return table_.cap(); }
    SessionWaits session_waits() const { return backend_->session_waits(); }
    // The backend in use, and when io_uring was asked for but could not be
    // had, one short line why (empty otherwise).
    DataPathBackend backend() const { return backend_->kind(); }
    const std::string& backend_note() const { return refusal_.note; }
    std::optional<std::uint16_t> session_local_port(const Remote& remote) const;
    // How the local service sees the remote: its session socket's address
    // and port (nothing when it has no session, or the socket none).
    std::optional<asio::ip::udp::endpoint> session_local_endpoint(const Remote& remote) const;
    const asio::ip::udp::socket& relay_socket() const { return relay_sock_; }
    const UpstreamQueue& upstream_queue() const;

private:
    DataPath(asio::ip::udp::socket relay_sock, DataPathConfig config);
    PathParts parts();

    // The session table's hooks: a session's socket opened (its descriptor
    // within the budget) and watched by the backend, then attached to the
    // local service and given its reader; closed the other way round.
    SessionPtr make_session(const Remote& remote) override;
    bool open_socket(Session& session, std::error_code& ec) override;
    void session_opened(const SessionPtr& session) override;
    void session_closed(const SessionPtr& session) override;
    // Each real remote's session is a peer, told to `push`.
    void peer_opened(const Session& session) override;
    void peer_closed(const Session& session, PeerEnd reason) override;

    Task spawn_task(TaskBody body);
    TaskBody hello_loop();
    TaskBody gc_loop();
    TaskBody peer_figures_loop();
    void push_peer_figures();
    bool stop_requested() const { return config_.stop && config_.stop->is_set(); }

    asio::any_io_executor executor_;
    asio::ip::udp::socket relay_sock_;
    DataPathConfig config_;
    TrafficCounters& counters_;  // *config_.counters
    UpstreamPrefixes prefixes_;
    bool use_v2_ = false;
    std::size_t descriptor_limit_ = 0;  // soft RLIMIT_NOFILE when created; 0: none
    SessionTable table_;
    LocalTarget local_;
    DownstreamRules downstream_;
    UpstreamRules upstream_;
    RelayWatch relay_watch_;
    std::unique_ptr<PathBackend> backend_;
    RingRefusal refusal_;  // why io_uring, asked for, is not the backend
    bool closed_ = false;
};

}  // namespace qm
