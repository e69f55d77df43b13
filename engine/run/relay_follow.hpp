#pragma once

// The relay's address for the rest of a run: looked up again whenever the
// last answer's TTL has passed, on a thread of its own so that the blocking
// request never holds up the loop. A new IPv4 address moves the data path's
// HELLOs and traffic there, sessions kept, and is said with RelayMovedEvent;
// a failed lookup keeps the address and is part of the relay's warning until
// a lookup answers again.

#include "engine/data_path/data_path.hpp"
#include "engine/run/endpoints.hpp"
#include "engine/run/run_timing.hpp"
#include "engine/run/status_events.hpp"
#include "engine/task/stop_flag.hpp"
#include "engine/task/task.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qm {

// Seconds until the next lookup for an answer with this TTL: the TTL within
// [shortest, longest]; RELAY_LOOKUP_DEFAULT_SEC (within the same bounds) for
// an answer without one. A failed lookup is tried again after `shortest`.
double relay_lookup_period(std::optional<double> ttl, double shortest, double longest);

struct RelayFollowSetup {
    Endpoints endpoints;  // where the relay is looked up, for which host
    std::shared_ptr<StopFlag> stop;
    StatusSink push;
    std::optional<double> ttl;  // the TTL of the start-up lookup's answer
    double shortest = RELAY_LOOKUP_SHORTEST_SEC;
    double longest = RELAY_LOOKUP_LONGEST_SEC;
};

// Runs on the loop of `path`, which it keeps up to date; ends when cancelled.
TaskBody follow_relay(std::shared_ptr<DataPath> path, RelayFollowSetup setup);

}  // namespace qm
