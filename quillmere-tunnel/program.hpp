#pragma once

// The command from its arguments to its exit status. main hands in the
// built-in endpoints; the tests hand in a loopback sandbox's.

#include "engine/run/endpoints.hpp"
#include "engine/run/run_timing.hpp"

#include <string>
#include <vector>

namespace qm::cli {

inline constexpr int EXIT_STOPPED = 0;  // stopped by SIGINT or SIGTERM, or standard output went away
inline constexpr int EXIT_FAILED = 1;   // the tunnel failed; the message is on standard error
inline constexpr int EXIT_USAGE = 2;    // the command line, the token, a setting or a list is unusable; no request

// `args` without the program name. Ignores SIGPIPE; once the token is read
// (until then SIGINT and SIGTERM end the process), blocks SIGINT and SIGTERM
// (and SIGHUP, given list files) in the calling thread before the run starts
// its worker, so call it before any other thread exists: every thread then
// leaves them to the wait of the drain loop. Returns the exit status, or ends
// the process itself (quick_exit) when a stopped run's worker stays busy with
// a request in flight. `timing` is every run's clock and periods (tests
// shorten the renewal's).
int run_program(const std::vector<std::string>& args, const Endpoints& endpoints, const RunTiming& timing = {});

}  // namespace qm::cli
