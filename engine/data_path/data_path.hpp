#pragma once

// The data path of one tunnel run: the relay socket, one local socket per
// remote peer (a session), and the tasks that move datagrams between them.
// Everything here lives on the run's single event loop thread.

#include "engine/task/background_lookup.hpp"
#include "engine/task/clock.hpp"
#include "engine/data_path/data_path_backend.hpp"
#include "engine/formats/datagram_formats.hpp"
#include "engine/data_path/readiness/readiness_set.hpp"
#include "engine/io/receive_batch.hpp"
#include "engine/run/run_timing.hpp"
#include "engine/io/session_socket.hpp"
#include "engine/run/status_events.hpp"
#include "engine/task/stop_flag.hpp"
#include "engine/task/task.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "engine/data_path/upstream_queue.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm {

inline constexpr double DEFAULT_SESSION_IDLE_SEC = 90.0;
inline constexpr double SWEEP_PERIOD_SEC = 5.0;
// Descriptors kept free for what the tunnel itself needs besides its sessions
// (a renewal request, the window): a new remote is refused a session rather
// than eat into them.
inline constexpr std::size_t DEFAULT_DESCRIPTOR_RESERVE = 64;

// How the session sockets are waited for: all in one readiness set (where the
// platform has one), or each on its own through the loop.
enum class SessionWaits { readiness_set, per_socket };

struct DataPathConfig {
    asio::ip::udp::endpoint relay_addr;  // relay IPv4 address, tunnel port
    std::string local_host;              // an IPv4 or IPv6 literal, or a host name
    std::uint16_t local_port = 0;
    std::string token_b;                 // the token's UTF-8 bytes
    double hello_interval = 1.0;         // seconds, at least 0.25
    double session_idle_sec = DEFAULT_SESSION_IDLE_SEC;
    double sweep_period = SWEEP_PERIOD_SEC;  // seconds between idle sweeps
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
    // coalesced receives from it) where the kernel takes them; off: one
    // datagram per message. The io_uring backend uses neither yet.
    bool udp_offload = true;
    // Looks a local host name up (empty: the system's resolver). Tests hold
    // a lookup back, or change its answer, through it.
    LocalResolver resolve_local;
    // Seconds between lookups of a local host name that resolved.
    double local_lookup_refresh = LOCAL_LOOKUP_REFRESH_SEC;
    // The clock that session idleness is measured on, in seconds. Monotonic,
    // so that a step of the system clock neither sweeps live sessions nor
    // keeps dead ones; tests step their own.
    std::function<double()> now = monotonic_now;
    // Where the path counts its traffic; a fresh set when none is given.
    std::shared_ptr<TrafficCounters> counters;
    std::shared_ptr<StopFlag> stop;
    StatusSink push;
};

struct RemoteHash {
    std::size_t operator()(const Remote& r) const noexcept
    {
        std::uint64_t key = std::uint64_t(r.ip[0]) << 40 | std::uint64_t(r.ip[1]) << 32 |
                            std::uint64_t(r.ip[2]) << 24 | std::uint64_t(r.ip[3]) << 16 | r.port;
        return std::hash<std::uint64_t>{}(key * 0x9E3779B97F4A7C15ull);
    }
};

class DataPath : public std::enable_shared_from_this<DataPath> {
public:
    // Takes over the bound relay socket.
    static std::shared_ptr<DataPath> create(asio::ip::udp::socket relay_sock, DataPathConfig config);

    DataPath(const DataPath&) = delete;
    DataPath& operator=(const DataPath&) = delete;
    ~DataPath();

    // Gives the remote's local socket, opening its session and starting its
    // reader when it has none. Never waits. A full table, or a socket that
    // cannot be had, makes room by evicting a session (see evict_one). Throws
    // std::system_error when the socket cannot be created or bound, or would
    // eat into the descriptor reserve, even then.
    SessionSocket& ensure_session(const Remote& remote);
    void session_touch(const Remote& remote);

    // Starts the run's tasks on the path's loop, in this order: the reader of
    // the pseudo remote's session (opened here), the HELLO sender, the relay
    // reader and the idle sweep. Each is added to `tasks` as soon as it
    // exists, so that whoever cancels them reaches it even if starting the
    // next one failed. Throws std::system_error when the pseudo remote's
    // socket cannot be had (nothing is added then).
    void start_tasks(std::vector<Task>& tasks);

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
    std::size_t session_count() const { return sessions_.size(); }
    std::size_t session_cap() const { return cap_; }
    SessionWaits session_waits() const { return ready_set_ ? SessionWaits::readiness_set : SessionWaits::per_socket; }
    // The backend in use, and when io_uring was asked for but could not be
    // had, one short line why (empty otherwise).
    DataPathBackend backend() const { return uring_ ? DataPathBackend::io_uring : DataPathBackend::epoll; }
    const std::string& backend_note() const { return refusal_.note; }
    std::optional<std::uint16_t> session_local_port(const Remote& remote) const;
    const asio::ip::udp::socket& relay_socket() const { return relay_sock_; }
    const UpstreamQueue& upstream_queue() const { return upstream_; }

private:
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;
    struct LocalRun;
    // The io_uring backend (uring_data_path.cpp; a stub where there is none).
    struct Uring;
    struct UringDeleter {
        void operator()(Uring* uring) const;
    };
    // Null, with the reason in `note`, when no ring can be had.
    std::unique_ptr<Uring, UringDeleter> make_uring(RingRefusal& note);
    // The relay reader's stand-in with the ring: it ends as cancelled once
    // the ring's relay receive saw the stop flag, normally when cancelled.
    TaskBody uring_relay_loop();
    bool uring_watch(Session& session, std::error_code& ec);
    // Stops the session's receive (its reader ended, or it closes).
    void uring_unwatch(Session& session);
    // Before the socket closes: its place in the ring given up, and what it
    // had yet to send handed over as best it can.
    void uring_forget(Session& session);
    void uring_close();

    DataPath(asio::ip::udp::socket relay_sock, DataPathConfig config);

    // The tasks' bodies. Each is started through spawn_task(), which keeps
    // the path alive while the body runs.
    Task spawn_task(TaskBody body);
    // A session's reader: with per-socket waits it waits on its socket and
    // drains it; with the readiness set or the ring it stands for the
    // session (ended by cancellation, normally) while they take its
    // datagrams.
    Task start_reader(const SessionPtr& session);
    TaskBody local_reader(SessionPtr session);
    TaskBody hello_loop();
    TaskBody relay_to_local_loop();
    TaskBody gc_loop();
    bool stop_requested() const { return config_.stop && config_.stop->is_set(); }

    // The relay reader's steps: a datagram of the relay batch checked and
    // classified (nothing when it is dropped), and the batch handed to the
    // sessions in order.
    enum class BatchEnd { done, stopped, cancelled };
    std::optional<Downstream> accept_from_relay(std::size_t i);
    asio::awaitable<BatchEnd> forward_relay_batch(std::size_t count, LocalRun& run);

    // The remote's session, opened when it has none; null when no socket
    // could be had for it (the reason in `ec`).
    SessionPtr session_for(const Remote& remote, double now, std::error_code& ec);
    SessionPtr open_session(const Remote& remote, double now, std::error_code& ec);
    SessionPtr make_session(const Remote& remote) const;
    bool open_socket(Session& session, std::error_code& ec);
    void connect_session(Session& session);
    void close_session(const SessionPtr& session);
    // In and out of the readiness set (nothing with per-socket waits).
    bool watch(Session& session, std::error_code& ec);
    void unwatch(Session& session);
    void sweep(double now);

    // Admission. The table holds at most cap_ sessions; a new remote that
    // finds it full (or finds no socket to be had) takes the place of the
    // least recently active session of the remote IP that holds the most
    // sessions, so a sender that opens many only ever recycles its own once
    // it holds the most, and never pushes out an address that holds fewer.
    // Among addresses that hold equally many, the one whose least recently
    // active session is oldest gives way.
    struct IpSessions;
    struct EvictionKey {
        std::size_t held;
        std::uint64_t oldest;  // activity count of the address's least recent session
        std::uint32_t ip;
        bool operator<(const EvictionKey& o) const;  // the next to give way first
    };
    // Activity: the last seen time, and the session to the recent end of its
    // address's list. Constant time; the eviction order catches up lazily.
    void touch(Session& session, double now);
    void list_session(Session& session);
    void unlist_session(Session& session);
    void rekey(IpSessions& ips);
    // Closes the session that gives way; false when the table is empty.
    bool evict_one();
    void remove_session(const SessionPtr& session);
    // A session whose socket is of another address family than the local
    // service's gets a fresh socket (its place in the table kept).
    void reopen_session(const SessionPtr& session);

    // The local service's address: a dotted IPv4 address at once, a name
    // through a lookup beside the loop that never holds it up, looked up
    // again from time to time.
    void set_local_endpoint(const asio::ip::udp::endpoint& endpoint);
    void poll_local_lookup();
    void schedule_lookup_poll(double seconds);
    bool from_local_service(const Session& session, std::size_t i) const;
    void send_held_datagrams();

    // Toward the local service: a run of datagrams for one session goes out
    // in one call. False when the task was cancelled during a send.
    asio::awaitable<bool> send_run_to_local(LocalRun& run);
    asio::awaitable<bool> send_one_to_local(SessionPtr session, std::string_view payload);
    // Toward the relay: queued, and sent once the loop turn's other work is
    // done, all in as few calls as the socket allows.
    void take_from_local(Session& session, std::size_t count);
    // The readiness set's drain: one receive per ready session, in turns
    // that give the loop back, stopped while the upstream queue has no room.
    void start_ready_drain();
    void wait_for_ready_sessions();
    void drain_ready_sessions();
    std::size_t drain_session(Session& session);
    // Held for the local service until its name first resolves; false when
    // nothing more may be held.
    bool hold_for_local(SessionPtr session, std::string_view payload);
    void schedule_upstream_flush();
    void flush_upstream();
    // Waits while the upstream queue has no room. False when cancelled or
    // closed.
    asio::awaitable<bool> wait_for_upstream_room();

    asio::any_io_executor executor_;
    asio::ip::udp::socket relay_sock_;
    DataPathConfig config_;
    UpstreamPrefixes prefixes_;
    bool use_v2_ = false;
    std::unordered_map<Remote, SessionPtr, RemoteHash> sessions_;
    TrafficCounters& counters_;  // *config_.counters
    std::size_t descriptor_limit_ = 0;  // soft RLIMIT_NOFILE when created; 0: none
    std::size_t cap_ = 1;               // the most sessions at once
    std::unordered_map<std::uint32_t, IpSessions> by_ip_;
    std::set<EvictionKey> eviction_order_;
    // Counts every activity of every session: orders them exactly, also
    // those of one receive batch, which share one time.
    std::uint64_t activity_count_ = 0;

    std::optional<asio::ip::udp::endpoint> local_endpoint_;
    in_addr_t local_ip_ = 0;         // network order, compared with each source (IPv4)
    in6_addr local_ip6_{};           // compared with each source (IPv6)
    std::uint16_t local_port_ = 0;   // host order
    BackgroundLookup lookup_;
    asio::steady_timer lookup_timer_;
    bool lookup_started_ = false;
    bool closed_ = false;
    // Datagrams for the local service that came before the first lookup
    // result; sent in order once it comes, dropped if the name does not
    // resolve.
    struct HeldDatagram {
        SessionPtr session;
        std::string payload;
    };
    std::vector<HeldDatagram> held_;
    std::size_t held_bytes_ = 0;
    bool first_lookup_done_ = false;

    UpstreamQueue upstream_;
    bool flush_scheduled_ = false;
    asio::steady_timer upstream_room_;  // never expires: cancelled to wake its waiters
    int room_waiters_ = 0;

    // Receive buffers are held by the path, not by the sessions: a waiting
    // reader holds none. The readers share one batch; a reader copies what
    // it took into the upstream queue before it waits for anything.
    in_addr_t relay_ip_ = 0;  // network order, compared with each source
    ReceiveBatch relay_rx_;
    ReceiveBatch reader_rx_;
    // A run of the relay's datagrams for one session, sent together; filled
    // and sent within one call, never across a wait.
    MessageBatch local_tx_;

    // Set when the session sockets are waited for together.
    std::unique_ptr<ReadinessSet> ready_set_;
    bool ready_drain_started_ = false;
    // The last wake's ready list, drained in order across turns.
    std::vector<SessionPtr> ready_;
    std::size_t next_ready_ = 0;

    // Set when the io_uring backend carries the datagrams.
    std::unique_ptr<Uring, UringDeleter> uring_;
    RingRefusal refusal_;  // why io_uring, asked for, is not the backend
};

}  // namespace qm
