#pragma once

// The requests that stop a command run from a terminal or a service manager:
// SIGINT and SIGTERM on Linux; Ctrl+C, Ctrl+Break and closing the console on
// Windows. Until take_stop_requests() they keep the system's default action,
// which ends the process at once.

#include <chrono>
#include <string_view>

namespace qm {

// How a stop is asked for on this system, in the words of the command's help.
struct StopRequestWords {
    std::string_view until;    // ends "runs until ...": what stops a run
    std::string_view stopped;  // ends "exit status 0 after ...": such a stop
    std::string_view reload;   // when the list files are read: "at start and on ..."
};

StopRequestWords stop_request_words();

// A write to a closed pipe fails (EPIPE) instead of ending the process.
void ignore_broken_pipe();

// From now on the requests no longer end the process: each is kept until
// wait_for_stop_request() takes it. Called once, before any other thread is
// started (the threads made later inherit the choice).
void take_stop_requests();

// Waits up to `limit` for a stop request; true when one came (and takes it).
bool wait_for_stop_request(std::chrono::nanoseconds limit);

// A request to read the command's list files again: SIGHUP on Linux (as a
// service manager's reload, or `kill -HUP`, sends it). Windows has none.
// Whether this system has such requests.
bool reload_requests_exist();

// From now on SIGHUP no longer ends the process: each is kept until
// wait_for_request() takes it. Called once, like take_stop_requests() and
// after it; does nothing where reload requests do not exist.
void take_reload_requests();

// Waits up to `limit` for a stop or a reload request, and takes it; a stop
// comes first when both are waiting.
enum class Request { none, stop, reload };
Request wait_for_request(std::chrono::nanoseconds limit);

// Ends the process at once with `status`: no static destructors, no atexit
// handlers (a worker thread may still be inside a request). The caller
// flushes what it printed first.
[[noreturn]] void end_process_now(int status);

}  // namespace qm
