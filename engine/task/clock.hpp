#pragma once

#include "platform/system_text.hpp"

#include <chrono>
#include <ctime>
#include <string>

namespace qm {

// Seconds on the monotonic clock, fractional: for intervals that a change
// of the wall clock must not stretch or shorten.
inline double monotonic_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Local wall-clock time as "%H:%M:%S", now or at `when`.
inline std::string local_hms(std::time_t when)
{
    const LocalTime local = local_time(when);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local.tm);
    return text;
}

inline std::string local_hms()
{
    return local_hms(std::time(nullptr));
}

// The local time `seconds_ago` before `now`, as "%H:%M:%S": what a moment on
// the monotonic clock was on the wall clock (a span below zero counts as
// none, a fraction of a second as none).
inline std::string local_hms_before(std::time_t now, double seconds_ago)
{
    return local_hms(seconds_ago > 0 ? now - static_cast<std::time_t>(seconds_ago) : now);
}

}  // namespace qm
