#pragma once

// The clock and the periods of a run, and the lookup of the local host whose
// refresh one of them paces. The defaults are the running program's; tests
// step the clock, shorten the periods and set the lookup's answer.

#include "engine/task/background_lookup.hpp"
#include "engine/task/clock.hpp"

#include <functional>

namespace qm {

// The tunnel is renewed this often while auto-renew is on.
inline constexpr double RENEW_PERIOD_SEC = 60.0;
// A local host given as a name is looked up again this often.
inline constexpr double LOCAL_LOOKUP_REFRESH_SEC = 60.0;

// The relay is looked up again on its answer's TTL, kept within these
// bounds; an answer without one is kept this long.
inline constexpr double RELAY_LOOKUP_SHORTEST_SEC = 30.0;
inline constexpr double RELAY_LOOKUP_LONGEST_SEC = 600.0;
inline constexpr double RELAY_LOOKUP_DEFAULT_SEC = 300.0;

struct RunTiming {
    // Seconds on the clock that session idleness is measured on.
    std::function<double()> now = monotonic_now;
    double renew_period = RENEW_PERIOD_SEC;
    double local_lookup_refresh = LOCAL_LOOKUP_REFRESH_SEC;
    // The shortest wait before the relay is looked up again (the longest
    // stays RELAY_LOOKUP_LONGEST_SEC).
    double relay_lookup_shortest = RELAY_LOOKUP_SHORTEST_SEC;
    // Looks a local host name up (empty: the system's resolver).
    LocalResolver resolve_local;
};

}  // namespace qm
