#include "platform/stop_requests.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace qm {

namespace {

// The stops: SIGINT and SIGTERM, SIGUSR2 (no other use here), and SIGHUP
// unless it asks for a reload. Each ends the run cleanly.
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    return set;
}

// Every signal taken from the run: a user's signal never ends the process
// by its default action, without the run's clean stop.
sigset_t taken_signals()
{
    sigset_t set = stop_signals();
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

// What end_process_now() does before the process ends.
void (*last_word_at_end)(int status) = nullptr;

// Whether take_reload_requests() was called: only then is SIGHUP a reload.
bool reloads_taken = false;

// Takes whatever of `set` is waiting, or comes within `limit`: the signal,
// or 0 when none came.
int take_signal(const sigset_t& set, std::chrono::nanoseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (Clock::duration left = limit;; left = deadline - Clock::now()) {
        if (left < Clock::duration::zero())
            left = Clock::duration::zero();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        const int signo = ::sigtimedwait(&set, nullptr, &wait);
        if (signo > 0)
            return signo;
        if (errno != EINTR || left == Clock::duration::zero())
            return 0;  // EAGAIN: the time is up
    }
}

}  // namespace

StopRequestWords stop_request_words()
{
    return {"SIGINT or SIGTERM", "a stop by signal", "read again on SIGHUP",
            "SIGHUP (without list files) and SIGUSR2 stop the run as SIGTERM does; SIGUSR1 prints the traffic "
            "figures at once."};
}

void ignore_broken_pipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}

void take_stop_requests()
{
    const sigset_t signals = taken_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void without_requests(const std::function<void()>& start)
{
    const sigset_t signals = taken_signals();
    struct Restore {
        sigset_t before;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    } restore{};
    ::pthread_sigmask(SIG_BLOCK, &signals, &restore.before);
    start();
}

[[noreturn]] void end_process_now(int status)
{
    if (last_word_at_end)
        last_word_at_end(status);
    std::quick_exit(status);
}

void on_process_end_now(void (*last_word)(int status))
{
    last_word_at_end = last_word;
}

bool wait_for_stop_request(std::chrono::nanoseconds limit)
{
    using Clock = std::chrono::steady_clock;
    // Between runs there are no figures to print: SIGUSR1 is taken and
    // does nothing. A reload waits for the next run.
    sigset_t set = stop_signals();
    sigaddset(&set, SIGUSR1);
    if (!reloads_taken)
        sigaddset(&set, SIGHUP);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = deadline - Clock::now();
        const int signo = take_signal(set, left > Clock::duration::zero() ? left : Clock::duration::zero());
        if (signo == 0)
            return false;
        if (signo != SIGUSR1)
            return true;
    }
}

void request_stop()
{
    // The process's own SIGTERM, which every thread leaves to the waits.
    ::kill(::getpid(), SIGTERM);
}

bool reload_requests_exist()
{
    return true;
}

void take_reload_requests()
{
    // SIGHUP is already kept from its default action; from now on it is a
    // reload rather than a stop.
    reloads_taken = true;
}

Request wait_for_request(std::chrono::nanoseconds limit)
{
    // A stop waiting beside a reload or a figures request wins: the other
    // would be for nothing.
    sigset_t stops = stop_signals();
    if (!reloads_taken)
        sigaddset(&stops, SIGHUP);
    if (take_signal(stops, std::chrono::nanoseconds::zero()) != 0)
        return Request::stop;
    switch (take_signal(taken_signals(), limit)) {
    case 0: return Request::none;
    case SIGHUP: return reloads_taken ? Request::reload : Request::stop;
    case SIGUSR1: return Request::figures;
    default: return Request::stop;
    }
}

}  // namespace qm
