#pragma once

// What the status endpoint answers, kept by the command's loop from the
// events and figures it reads anyway, and read by the endpoint's threads.
// Every call takes the board's lock for a moment; none waits on anything
// else. Holds no token and no secret: only what the events and figures say.

#include "engine/data_path/traffic_counters.hpp"
#include "engine/run/status_events.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace prometheus {
class Registry;
}

namespace qm::cli {

class StatusBoard {
public:
    StatusBoard();
    ~StatusBoard();

    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    // The command's loop. A run starts: its figures start at zero.
    void run_started();
    void event(const StatusEvent& event);
    // The current run's figures.
    void figures(const TrafficFigures& figures);
    // A failed run is followed by another after `delay_sec`.
    void retry_wait(int delay_sec);

    // The endpoint's threads.
    struct Answer {
        int status = 200;
        std::string body;
    };
    // The Prometheus text exposition of every figure.
    std::string metrics() const;
    // 200 "ok" while the tunnel runs and no trouble holds; 503 with one
    // reason a line otherwise.
    Answer health() const;
    // {"peers":[{"remote":R,"seen_as":S,"to_local_datagrams":n,...,"last_active":"10:41:07"},...]}
    std::string peers_json() const;

private:
    enum class Phase { starting, fetching, running, stopping, stopped, retry_wait };
    struct Peer {
        std::string seen_as;
        PeerTraffic traffic;
        std::string last_active;
    };
    struct Metrics;

    void set_phase(Phase phase);  // under mutex_
    void warning(const WarningEvent& warning);

    mutable std::mutex mutex_;
    Phase phase_ = Phase::starting;
    std::string last_error_;
    int retry_delay_sec_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_hello_;
    std::map<Trouble, WarningEvent> warnings_;  // those that hold
    std::map<std::string, Peer> peers_;         // by remote
    TrafficFigures applied_;                    // the current run's figures as counted so far
    std::unique_ptr<Metrics> metrics_;
};

}  // namespace qm::cli
