#include "platform/stop_requests.hpp"

#include <windows.h>

#include <cstdlib>
#include <process.h>

namespace qm {

namespace {

// Set by the console's handler thread, taken by the waiting thread.
HANDLE stop_event = nullptr;
// Set once the process is ending, so that a closing console's handler lets
// the system end it only after the run has stopped.
HANDLE ended_event = nullptr;

// How long a closing console's handler holds the process for the run's stop:
// the system ends it after 5 seconds in any case.
constexpr DWORD CLOSE_WAIT_MS = 4500;

// What end_process_now() does before the process ends.
void (*last_word_at_end)(int status) = nullptr;

void mark_ended()
{
    if (ended_event)
        ::SetEvent(ended_event);
}

BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: ::SetEvent(stop_event); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: it waits for the run's stop.
        ::SetEvent(stop_event);
        ::WaitForSingleObject(ended_event, CLOSE_WAIT_MS);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

StopRequestWords stop_request_words()
{
    return {"Ctrl+C or Ctrl+Break, or until its console window is closed",
            "a stop by Ctrl+C, Ctrl+Break or closing the console window", "read at start only", ""};
}

void ignore_broken_pipe()
{
    // No signal here: a write to a closed pipe fails as it is.
}

void take_stop_requests()
{
    if (stop_event)
        return;
    stop_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset: one wait takes one request
    ended_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atexit(mark_ended);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void without_requests(const std::function<void()>& start)
{
    // The console's requests reach a handler of their own, never a thread.
    start();
}

[[noreturn]] void end_process_now(int status)
{
    if (last_word_at_end)
        last_word_at_end(status);
    mark_ended();
    ::_exit(status);
}

void on_process_end_now(void (*last_word)(int status))
{
    last_word_at_end = last_word;
}

bool wait_for_stop_request(std::chrono::nanoseconds limit)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    if (!stop_event) {
        ::Sleep(static_cast<DWORD>(ms));
        return false;
    }
    return ::WaitForSingleObject(stop_event, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void request_stop()
{
    if (stop_event)
        ::SetEvent(stop_event);
}

bool reload_requests_exist()
{
    return false;
}

void take_reload_requests()
{
    // No SIGHUP here: the list files are read when the command starts.
}

Request wait_for_request(std::chrono::nanoseconds limit)
{
    return wait_for_stop_request(limit) ? Request::stop : Request::none;
}

}  // namespace qm
