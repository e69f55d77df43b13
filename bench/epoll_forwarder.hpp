#pragma once

// The yardstick the data path is measured against: the smallest forwarder
// that does the data path's job, written by hand for the benchmark alone.
// One thread, one level-triggered epoll set in which every socket is
// registered once (when it opens) and removed once (when it closes),
// recvmmsg and sendmmsg, no asio, no coroutines.
//
// It must do per datagram all that the data path must, or the comparison
// flatters it. Relay to sessions: the sender checked against the relay's
// address, the datagram classified by the project's own format functions,
// the remote's session found or opened (a socket connected to the local
// service) and its activity noted, the payload sent with one sendmmsg per
// run of datagrams for one session. Sessions to relay: each answer's sender
// checked against the local service's address, the activity noted, the
// answer framed by the project's upstream header and sent to the relay in
// sendmmsg batches. Besides: a HELLO every interval, an idle sweep and a cap
// on the sessions (the least recently active session of all gives way).
//
// What it leaves out, none of which a benchmark datagram needs: status
// events, a local service given by name (here it is 127.0.0.1), fair
// eviction per address, a second, unconnected try of a datagram that a
// session socket refused, and waiting without end on a full socket (it
// waits a bounded time, then drops).

#include "engine/formats/datagram_formats.hpp"
#include "engine/data_path/traffic_counters.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench {

struct ForwarderConfig {
    std::uint16_t relay_port = 0;  // the relay, on 127.0.0.1
    std::uint16_t local_port = 0;  // the local service, on 127.0.0.1
    std::string token_b;
    double hello_interval = 1.0;  // seconds
    double session_idle_sec = 90.0;
    double sweep_period = 5.0;  // seconds between idle sweeps
    // Lowers the cap derived from the descriptor limit and the port range,
    // as the data path's own setting does (0: the derived cap alone).
    std::size_t max_sessions = 0;
};

class EpollForwarder {
public:
    // Opens the relay socket (0.0.0.0, an ephemeral port) and the pseudo
    // remote's session, as a tunnel run does, and starts the loop thread.
    // Throws std::system_error when a socket cannot be had.
    explicit EpollForwarder(ForwarderConfig config);
    ~EpollForwarder();
    EpollForwarder(const EpollForwarder&) = delete;
    EpollForwarder& operator=(const EpollForwarder&) = delete;

    std::uint16_t port() const { return relay_port_; }
    // Ends the loop and closes every socket. Idempotent.
    void stop();

    // Readable from any thread while the loop runs.
    qm::TrafficFigures figures() const { return counters_.snapshot(); }
    std::size_t session_count() const { return session_count_.load(std::memory_order_relaxed); }
    std::size_t session_cap() const { return cap_; }
    bool use_v2() const { return use_v2_seen_.load(std::memory_order_relaxed); }
    std::uint64_t hellos() const { return hellos_.load(std::memory_order_relaxed); }
    double cpu_seconds();

private:
    struct Session {
        int fd = -1;
        qm::Remote remote;
        double last_seen = 0;
        Session* older = nullptr;  // the activity list, least recent first
        Session* newer = nullptr;
    };
    struct RemoteHash {
        std::size_t operator()(const qm::Remote& r) const noexcept;
    };
    // Received datagrams with their senders, in one block of storage.
    struct Batch {
        Batch(std::size_t count, std::size_t slot);
        void rearm(std::size_t count);
        std::string_view datagram(std::size_t i) const;
        std::size_t slot;
        std::unique_ptr<char[]> storage;  // left uninitialised, as the data path's
        std::vector<iovec> iov;
        std::vector<sockaddr_in> from;
        std::vector<mmsghdr> msgs;
    };
    // A run of payloads in a row for one session, from one relay batch.
    struct Run {
        Session* session = nullptr;
        std::vector<iovec> iov;
        std::vector<mmsghdr> msgs;
        std::size_t size = 0;
    };

    void loop();
    void timers(double& next_hello, double& next_sweep);

    // Relay to sessions.
    void from_relay(double now);
    void send_run_to_local(Run& run);
    // Sessions to relay.
    void from_session(Session& session, double now);
    void queue_to_relay(const qm::UpstreamHeader& header, std::string_view payload);
    void flush_to_relay();

    Session* session_for(const qm::Remote& remote, double now);
    Session* open_session(const qm::Remote& remote, double now);
    int open_socket();
    void touch(Session& session, double now);
    void close_session(Session& session);
    bool evict_oldest();
    void sweep(double now);
    void send_hello();

    ForwarderConfig config_;
    qm::UpstreamPrefixes prefixes_;
    sockaddr_in relay_addr_{};
    sockaddr_in local_addr_{};
    std::size_t cap_ = 1;
    std::size_t descriptor_limit_ = 0;
    int epoll_fd_ = -1;
    int stop_fd_ = -1;  // an eventfd: written once to end the loop
    int relay_fd_ = -1;
    std::uint16_t relay_port_ = 0;
    bool use_v2_ = false;

    std::unordered_map<qm::Remote, std::unique_ptr<Session>, RemoteHash> sessions_;
    // The session behind each descriptor: a ready event names the descriptor,
    // so a session closed earlier in the same wake is never reached through it.
    std::vector<Session*> by_fd_;
    Session* oldest_ = nullptr;
    Session* newest_ = nullptr;

    Batch relay_rx_;
    Batch session_rx_;
    Run run_;
    // Framed datagrams bound for the relay: copied in whole, sent together.
    std::vector<char> out_bytes_;
    std::vector<std::pair<std::size_t, std::size_t>> out_;  // offset, size
    std::vector<iovec> out_iov_;
    std::vector<mmsghdr> out_msgs_;

    qm::TrafficCounters counters_;
    std::atomic<std::size_t> session_count_{0};
    std::atomic<bool> use_v2_seen_{false};
    std::atomic<std::uint64_t> hellos_{0};
    std::thread thread_;
};

}  // namespace bench
