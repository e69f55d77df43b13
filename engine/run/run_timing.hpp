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

struct RunTiming {
    // Seconds on the clock that session idleness is measured on.
    std::function<double()> now = monotonic_now;
    double renew_period = RENEW_PERIOD_SEC;
    double local_lookup_refresh = LOCAL_LOOKUP_REFRESH_SEC;
    // Looks a local host name up (empty: the system's resolver).
    LocalResolver resolve_local;
};

}  // namespace qm
