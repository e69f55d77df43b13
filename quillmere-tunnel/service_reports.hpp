#pragma once

// What the command reports besides its output, for servers: the status
// endpoint (--status-listen) and the service manager's notifications
// (readiness, a status line, the watchdog, the stop). The command's loop
// feeds both from the events and figures it reads anyway; neither ever
// makes the loop wait.

#include "engine/data_path/traffic_counters.hpp"
#include "engine/run/status_events.hpp"
#include "quillmere-tunnel/service_manager.hpp"
#include "quillmere-tunnel/status_listen.hpp"
#include "quillmere-tunnel/watchdog_pets.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qm::cli {

class StatusBoard;
class StatusServer;

class ServiceReports {
public:
    // Listens on `status_listen` when given; the error's text when that
    // address cannot be had. Call it once the stop requests are taken, so
    // that the endpoint's threads leave them to the command.
    static std::variant<std::unique_ptr<ServiceReports>, std::string>
    start(const std::optional<ListenAddress>& status_listen);
    ~ServiceReports();

    ServiceReports(const ServiceReports&) = delete;
    ServiceReports& operator=(const ServiceReports&) = delete;

    // The line that says where the endpoint listens, with its time stamp,
    // as the command prints it (JSON or not); nothing without an endpoint.
    std::optional<std::string> listening_line(bool json) const;

    // The command's loop.
    void run_started();
    void event(const StatusEvent& event);
    // Every turn of the loop. `beat` is the run loop's heartbeat, which must
    // grow while `loop_must_beat`.
    void turn(const TrafficFigures& figures, std::uint64_t beat, bool loop_must_beat);
    // A failed run is followed by another after `delay_sec`.
    void retry_wait(int delay_sec);
    // Waits up to `limit` for a stop request, in turns that keep the
    // watchdog fed; true when one came.
    bool wait_for_stop(std::chrono::seconds limit);
    // The command stops (once).
    void stopping();

    // At the program's end: STOPPING=1 if not said yet, and the endpoint
    // closed; false when one of its threads is still held by a client.
    bool close(double seconds);

private:
    ServiceReports(std::unique_ptr<ServiceManager> manager, std::shared_ptr<StatusBoard> board,
                   std::shared_ptr<StatusServer> server);
    void pet_if_due(std::uint64_t beat, bool loop_must_beat);
    void say_status(const std::string& line, bool now);

    std::unique_ptr<ServiceManager> manager_;
    std::optional<WatchdogPets> pets_;
    std::shared_ptr<StatusBoard> board_;
    std::shared_ptr<StatusServer> server_;

    // For the status line.
    std::string phase_text_;
    std::string public_address_;
    std::map<Trouble, std::string> warnings_;  // those that hold
    std::string last_error_;                   // the last run's error
    std::string last_status_;
    std::chrono::steady_clock::time_point next_status_{};
    bool ready_said_ = false;
    bool stopping_said_ = false;
    bool running_ = false;
};

}  // namespace qm::cli
