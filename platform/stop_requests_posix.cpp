#include "platform/stop_requests.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace qm {

namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

sigset_t reload_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
}

// Whether take_reload_requests() was called: only then is SIGHUP waited for.
bool reloads_taken = false;

}  // namespace

StopRequestWords stop_request_words()
{
    return {"SIGINT or SIGTERM", "a stop by signal", "read again on SIGHUP"};
}

void ignore_broken_pipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}

void take_stop_requests()
{
    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

[[noreturn]] void end_process_now(int status)
{
    std::quick_exit(status);
}

bool wait_for_stop_request(std::chrono::nanoseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const sigset_t set = stop_signals();
    const auto deadline = Clock::now() + limit;
    for (Clock::duration left = limit; left > Clock::duration::zero(); left = deadline - Clock::now()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        if (::sigtimedwait(&set, nullptr, &wait) > 0)
            return true;
        if (errno != EINTR)
            return false;  // EAGAIN: the time is up
    }
    return false;
}

bool reload_requests_exist()
{
    return true;
}

void take_reload_requests()
{
    const sigset_t signals = reload_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    reloads_taken = true;
}

Request wait_for_request(std::chrono::nanoseconds limit)
{
    using Clock = std::chrono::steady_clock;
    sigset_t set = stop_signals();
    if (reloads_taken)
        sigaddset(&set, SIGHUP);
    // A stop waiting beside a reload wins: the reload would be for nothing.
    const sigset_t stops = stop_signals();
    timespec now{0, 0};
    if (::sigtimedwait(&stops, nullptr, &now) > 0)
        return Request::stop;
    const auto deadline = Clock::now() + limit;
    for (Clock::duration left = limit; left > Clock::duration::zero(); left = deadline - Clock::now()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        const int signo = ::sigtimedwait(&set, nullptr, &wait);
        if (signo == SIGHUP)
            return Request::reload;
        if (signo > 0)
            return Request::stop;
        if (errno != EINTR)
            return Request::none;  // EAGAIN: the time is up
    }
    return Request::none;
}

}  // namespace qm
