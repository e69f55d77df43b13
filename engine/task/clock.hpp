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

// Local wall-clock time as "%H:%M:%S".
inline std::string local_hms()
{
    const LocalTime local = local_time(std::time(nullptr));
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local.tm);
    return text;
}

}  // namespace qm
