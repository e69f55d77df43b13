#pragma once

// The requests that stop a command run from a terminal or a service manager:
// SIGINT, SIGTERM, SIGUSR2 and (without list files) SIGHUP on Linux; Ctrl+C,
// Ctrl+Break and closing the console on Windows. Until take_stop_requests()
// they keep the system's default action, which ends the process at once.

#include <chrono>
#include <functional>
#include <string_view>

namespace qm {

// How a stop is asked for on this system, in the words of the command's help.
struct StopRequestWords {
    std::string_view until;    // ends "runs until ...": what stops a run
    std::string_view stopped;  // ends "exit status 0 after ...": such a stop
    std::string_view reload;   // when the list files are read: "at start and on ..."
    // A paragraph on the other requests a run takes; empty where there are
    // none.
    std::string_view others;
};

StopRequestWords stop_request_words();

// A write to a closed pipe fails (EPIPE) instead of ending the process.
void ignore_broken_pipe();

// From now on the requests no longer end the process, nor does any other
// signal a user sends to ask something of the run (SIGHUP, SIGUSR1): each is
// kept until wait_for_stop_request() or wait_for_request() takes it. Called
// once, before any other thread is started (the threads made later inherit
// the choice; without_requests() starts one earlier).
void take_stop_requests();

// Waits up to `limit` for a stop request; true when one came (and takes it).
// A request for the figures that comes meanwhile is taken and does nothing.
bool wait_for_stop_request(std::chrono::nanoseconds limit);

// A request to read the command's list files again: SIGHUP on Linux (as a
// service manager's reload, or `kill -HUP`, sends it). Windows has none.
// Whether this system has such requests.
bool reload_requests_exist();

// From now on SIGHUP is a reload request rather than a stop: each is kept
// until wait_for_request() takes it. Called once, after
// take_stop_requests(); does nothing where reload requests do not exist.
void take_reload_requests();

// Waits up to `limit` for a stop, a reload or a figures request (SIGUSR1 on
// Linux: print the traffic figures at once; Windows has none), and takes
// it; a stop comes first when others are waiting.
enum class Request { none, stop, reload, figures };
Request wait_for_request(std::chrono::nanoseconds limit);

// Asks for a stop as the console or a signal does, from any thread: the
// next wait above takes it (a service manager's stop reaches the run this
// way). Call it once take_stop_requests() has been.
void request_stop();

// Runs `start` with every request above (and SIGHUP, SIGUSR1) kept from the
// calling thread, so that a thread it starts never takes one by the
// system's default action, whenever it is started; the calling thread's
// choice is as before afterwards.
void without_requests(const std::function<void()>& start);

// Ends the process at once with `status`: no static destructors, no atexit
// handlers (a worker thread may still be inside a request). The caller
// flushes what it printed first.
[[noreturn]] void end_process_now(int status);

// What end_process_now() does last, with the status, before the process
// ends (a service tells its service manager that it stopped); one at most,
// set before any thread could end the process.
void on_process_end_now(void (*last_word)(int status));

}  // namespace qm
