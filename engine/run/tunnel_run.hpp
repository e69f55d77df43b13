#pragma once

// One tunnel run on the worker thread's event loop: the settings it was
// started with, the relay lookup, the status request, the relay socket and
// the data path, the five waited tasks, "Stopping..." and the clean-up.
//
// The object lives on the worker thread and outlives every task it starts:
// the worker destroys it only after the loop has let those tasks finish and
// the renewal pool has returned.

#include "engine/data_path/data_path.hpp"
#include "engine/formats/datagram_formats.hpp"
#include "engine/run/endpoints.hpp"
#include "engine/run/run_timing.hpp"
#include "engine/run/status_events.hpp"
#include "engine/task/stop_flag.hpp"
#include "engine/task/task.hpp"

#include "service/service_api.hpp"
#include "settings/run_config.hpp"
#include "settings/run_settings.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

inline constexpr double RELAY_LOOKUP_TIMEOUT_SEC = 3.0;
inline constexpr double RENEW_TIMEOUT_SEC = 8.0;

// What a run takes from its runner.
struct RunHost {
    StatusSink push;                            // the runner's _push
    std::shared_ptr<StopFlag> stop;             // the runner's _stop_evt
    bool auto_renew = false;                    // the runner's _auto_renew for this run
    Endpoints endpoints;                        // service host and DNS-over-HTTPS endpoint
    SessionIdleSetting session_idle;            // QM_SESSION_IDLE_SEC as read at program start
    RunSettings settings;                       // the variables as read when this run was started
    std::shared_ptr<TrafficCounters> counters;  // this run's traffic figures
    // Start-up step 1: lets the runner record the loop the run is on, so that
    // stop() can schedule the run's cancellation onto it.
    std::function<void()> record_loop;
    RunTiming timing;  // the runner's; the real clock and periods by default
};

class RenewPool;

// What the start-up requests found: the relay, the tunnel's ports, and the
// settings the data path takes from the run's settings.
struct TunnelPlace {
    std::string relay_host;
    Ip4Bytes relay_ip{};
    // The lookup answer's TTL, when it has one.
    std::optional<double> relay_ttl;
    TunnelPorts ports{};
    std::string public_host;
    std::string local_host;
    double hello_interval = 1.0;
    std::size_t max_sessions = 0;                                   // QM_MAX_SESSIONS; 0: the derived cap alone
    DataPathChoice data_path = DataPathChoice::automatic;           // QM_DATA_PATH
    UdpOffloadChoice udp_offload = UdpOffloadChoice::automatic;     // QM_UDP_OFFLOAD
    PeerSourceChoice peer_source = PeerSourceChoice::per_ip;        // QM_PEER_SOURCE
    ProxyProtocolChoice proxy_protocol = ProxyProtocolChoice::off;  // QM_PROXY_PROTOCOL
    PeerLists peer_lists;                                           // QM_ALLOW, QM_DENY and the command's files
};

class TunnelRun {
public:
    TunnelRun(asio::any_io_executor executor, RunHost host);
    ~TunnelRun();

    TunnelRun(const TunnelRun&) = delete;
    TunnelRun& operator=(const TunnelRun&) = delete;

    // The run. Completes normally after a stop; fails with the error of a
    // failed start-up step. It does not wait before its group wait, so a
    // cancellation scheduled during the start-up runs only once the five
    // tasks exist, and reaches them before their first step.
    TaskBody _run(std::string token);

    // Renews the tunnel every timing.renew_period seconds on the renewal pool; ends at
    // once (normally) when auto-renew is off.
    TaskBody renew_loop();

    // New allow and deny lists for the rest of the run: the data path's, or
    // the one it starts with when it does not exist yet. Loop thread.
    void set_peer_filter(PeerFilter filter);

    // For the worker once the run's task has ended: cancels the waited tasks
    // and closes every socket still open. Repeating it does nothing. Loop
    // thread.
    void close();

    // For the worker after the loop has drained: waits up to `seconds` for a
    // renewal request still in flight, then shuts the pool down. False when
    // the request is still running; the pool must then be left alone (it is
    // released, never joined), and it will not touch the loop any more.
    bool finish_renewals(double seconds);

private:
    // The run's steps. find_tunnel() gives nothing when a stop ended the
    // start-up requests; start_tasks() creates the data path and the five
    // waited tasks; wait_then_close() waits for them, then closes the run.
    std::optional<TunnelPlace> find_tunnel(const std::string& token);
    asio::ip::udp::socket open_relay_socket();
    void start_tasks(const TunnelPlace& place, asio::ip::udp::socket relay_sock, const std::string& token);
    TaskBody wait_then_close();
    // Warns while the local service refuses what the tunnel hands it.
    TaskBody local_service_loop(std::string local_address);

    asio::any_io_executor executor_;
    RunHost host_;
    std::string base_url_;
    std::string token_;
    std::shared_ptr<DataPath> path_;
    std::optional<PeerFilter> peer_filter_;  // lists given while the run had no data path yet
    std::vector<Task> waited_;
    std::unique_ptr<RenewPool> renew_pool_;  // created at the first renewal
};

}  // namespace qm
