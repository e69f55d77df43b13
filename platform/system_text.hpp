#pragma once

// Local time, numbers and error texts as the system has them, the same on
// every system the program runs on.

#include <ctime>
#include <string>

namespace qm {

// Local time of `t`, and its offset from UTC in seconds (east positive).
struct LocalTime {
    std::tm tm{};
    long utc_offset = 0;
};
LocalTime local_time(std::time_t t);

// Reads a decimal number as strtod does in the "C" locale, whatever locale
// the process has set (a window's toolkit sets the user's, whose decimal
// point may be a comma). Reads as much of `text` as is a number.
double parse_double_c(const char* text);

// The system's text for an error number of its own (errno, or a Windows
// error code), in UTF-8.
std::string system_error_text(int code);

}  // namespace qm
