// The waits of the run's tasks and the cancellations that reach them in an
// awkward moment: after the wait's completion was already queued, or while
// the task waited on something that cannot be interrupted.

#include "engine/task/loop_waits.hpp"
#include "engine/task/task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;

namespace {

// Sleeps once and notes what the sleep reported.
TaskBody sleep_once(double seconds, std::optional<bool>* slept)
{
    const bool s = co_await sleep_for(seconds);
    *slept = s;
    co_return s ? TaskEnd::normal : TaskEnd::cancelled;
}

// Waits on a timer that no cancellation interrupts (as a task waits for a
// request running elsewhere), then sleeps.
TaskBody busy_then_sleep(std::chrono::milliseconds busy, double seconds, std::optional<bool>* slept)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, busy);
    co_await timer.async_wait(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    const bool s = co_await sleep_for(seconds);
    *slept = s;
    co_return s ? TaskEnd::normal : TaskEnd::cancelled;
}

void run_until_done(asio::io_context& io, const Task& task, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!task.done() && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
}

}  // namespace

// Both timers have expired when the loop next looks: the test's timer, which
// expires first, runs first and cancels the task whose sleep timer has fired
// too and whose completion is already queued. The sleep must still report
// the cancellation.
TEST(LoopWaits, SleepWhoseTimerFiredReportsACancellationQueuedBeforeItsResume)
{
    asio::io_context io;
    std::optional<bool> slept;
    const auto before = asio::steady_timer::clock_type::now();
    Task task = Task::spawn(io.get_executor(), sleep_once(0.05, &slept));
    io.poll();  // the sleep's timer now expires at the earliest 50 ms after `before`
    ASSERT_FALSE(task.done());

    asio::steady_timer canceller(io);
    canceller.expires_at(before + 40ms);
    canceller.async_wait([&task](std::error_code) { task.cancel(); });
    std::this_thread::sleep_for(100ms);  // both have expired; the loop has not looked yet

    run_until_done(io, task, 2s);
    EXPECT_EQ(slept, false);
    EXPECT_EQ(task.end(), TaskEnd::cancelled);
}

// The cancellation came while the task waited on something else: the sleep
// that follows ends at once instead of sleeping its 10 s.
TEST(LoopWaits, SleepAfterAnUnheededCancellationEndsAtOnce)
{
    asio::io_context io;
    std::optional<bool> slept;
    Task task = Task::spawn(io.get_executor(), busy_then_sleep(30ms, 10.0, &slept));
    io.poll();
    ASSERT_FALSE(task.done());
    task.cancel();

    run_until_done(io, task, 2s);
    EXPECT_EQ(slept, false);
    EXPECT_EQ(task.end(), TaskEnd::cancelled);
}
