#pragma once

// The warnings a run gives while it goes on but the tunnel fails in part, as
// pure rules: each takes what happened (a renewal's outcome, the traffic
// figures as they grow) and gives the WarningEvent to push, if any. The run
// pushes them; the window and the command only show them.

#include "engine/data_path/traffic_counters.hpp"
#include "engine/run/local_service_watch.hpp"
#include "engine/run/status_events.hpp"
#include "text/address_text.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// How long a tunnel lives on the service after its last renewal.
inline constexpr double TUNNEL_LIFETIME_SEC = 24 * 3600.0;
// How often the run looks at its figures for the local service's answers.
inline constexpr double LOCAL_SERVICE_CHECK_SEC = 0.2;

// Local wall-clock time as "%Y-%m-%d %H:%M:%S".
std::string local_date_time(std::time_t when);

// Failed renewals. The tunnel expires TUNNEL_LIFETIME_SEC after the last
// renewal that succeeded; before the run's first success the run's start
// stands in for it (the tunnel was renewed no later than that, so it expires
// by then at the latest). A failure starts the warning or renews its text;
// the next success ends it.
class RenewalWarning {
public:
    explicit RenewalWarning(std::time_t run_start) : last_success_(run_start) {}

    // A renewal that failed at `when` for `reason` (the service's message
    // or the transport's): the warning as it holds now.
    WarningEvent failed(std::string_view reason, std::time_t when);
    // A renewal that succeeded at `when`: the warning's end, when one held.
    std::optional<WarningEvent> succeeded(std::time_t when);

private:
    std::time_t last_success_;
    std::optional<std::time_t> failing_since_;
};

// The local service's refusals, judged by LocalServiceWatch: the warning
// starts when refusals start and is given again every REMIND_SEC while they
// go on (the same text, for a line-by-line log); it ends once the service
// answers again.
class LocalServerWarning {
public:
    // `address` as address_text gives it.
    explicit LocalServerWarning(std::string address) : address_(std::move(address)) {}

    // The figures so far at `now` (monotonic seconds); `wall` gives the
    // start's time of day.
    std::optional<WarningEvent> update(const TrafficFigures& figures, double now, std::time_t wall);

private:
    std::string address_;
    LocalServiceWatch watch_;
    std::string since_;
};

}  // namespace qm
