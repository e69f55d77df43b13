#pragma once

// The data path of one tunnel run: the relay socket, one local socket per
// remote peer (a session), and the tasks that move datagrams between them.
// Everything here lives on the run's single event loop thread.

#include "engine/datagram_formats.hpp"
#include "engine/receive_batch.hpp"
#include "engine/status_events.hpp"
#include "engine/stop_flag.hpp"
#include "engine/task.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm {

inline constexpr double DEFAULT_SESSION_IDLE_SEC = 90.0;
inline constexpr double SWEEP_PERIOD_SEC = 5.0;

struct DataPathConfig {
    asio::ip::udp::endpoint relay_addr;  // relay IPv4 address, tunnel port
    std::string local_host;              // dotted IPv4 or a host name
    std::uint16_t local_port = 0;
    std::string token_b;                 // the token's UTF-8 bytes
    double hello_interval = 1.0;         // seconds, at least 0.25
    double session_idle_sec = DEFAULT_SESSION_IDLE_SEC;
    double sweep_period = SWEEP_PERIOD_SEC;  // seconds between idle sweeps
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
    // reader when it has none. Never waits. Throws std::system_error when the
    // socket cannot be created or bound.
    asio::ip::udp::socket& ensure_session(const Remote& remote);
    void session_touch(const Remote& remote);

    // The run's tasks.
    TaskBody hello_loop();
    TaskBody relay_to_local_loop();
    TaskBody gc_loop();

    // The reader task of a remote's session (invalid when it has none).
    Task reader_of(const Remote& remote) const;

    // Cancels every reader, closes every session socket, empties the table and
    // closes the relay socket. The cancelled tasks finish on the loop later.
    void close_all();

    // For tests and the benchmark.
    bool use_v2() const { return use_v2_; }
    std::size_t session_count() const { return sessions_.size(); }
    std::optional<std::uint16_t> session_local_port(const Remote& remote) const;
    const asio::ip::udp::socket& relay_socket() const { return relay_sock_; }

private:
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;

    DataPath(asio::ip::udp::socket relay_sock, DataPathConfig config);

    TaskBody local_reader(std::shared_ptr<DataPath> self, SessionPtr session);
    TaskBody hello_loop_(std::shared_ptr<DataPath> self);
    TaskBody relay_to_local_loop_(std::shared_ptr<DataPath> self);
    TaskBody gc_loop_(std::shared_ptr<DataPath> self);

    SessionPtr ensure_session_(const Remote& remote);
    void close_session(const SessionPtr& session);
    void sweep(double now);
    // Sends to the local service; waits while the socket is full. False when
    // the task was cancelled during the send.
    asio::awaitable<bool> send_to_local(SessionPtr session, std::string_view payload);
    asio::awaitable<bool> send_to_relay(const UpstreamHeader& header, std::string_view payload);
    asio::awaitable<bool> relay_datagram(std::string_view datagram);
    void send_upstream_now(const UpstreamHeader& header, std::string_view payload, std::error_code& ec);

    asio::any_io_executor executor_;
    asio::ip::udp::socket relay_sock_;
    DataPathConfig config_;
    UpstreamPrefixes prefixes_;
    bool use_v2_ = false;
    std::unordered_map<Remote, SessionPtr, RemoteHash> sessions_;
    // Receive buffers are held by the path, not by the sessions: a waiting
    // reader holds none. The readers share one batch; a reader empties it
    // (or copies out what is left) before it waits for anything.
    in_addr_t relay_ip_ = 0;  // network order, compared with each source
    ReceiveBatch relay_rx_;
    ReceiveBatch reader_rx_;
};

}  // namespace qm
