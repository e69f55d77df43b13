#pragma once

#include "platform/system_text.hpp"

#include <chrono>
#include <cmath>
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

// The wall clock's second `seconds_ago` before `now` (seconds since the
// epoch, with their fraction): where a moment on the monotonic clock falls on
// the wall clock (a span below zero counts as none).
inline std::time_t wall_second_before(double now, double seconds_ago)
{
    return static_cast<std::time_t>(std::floor(now - (seconds_ago > 0 ? seconds_ago : 0)));
}

// Seconds since the epoch on the wall clock, with their fraction.
inline double wall_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qm
