#include "engine/task/task.hpp"

#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

using namespace qm;
using namespace std::chrono_literals;

namespace {

// A body that sleeps, and reports an interrupted sleep the way the data
// path's loops do: by letting the aborted wait throw.
TaskBody sleeper(asio::io_context& io, std::chrono::milliseconds d, int* steps)
{
    ++*steps;
    asio::steady_timer timer(io, d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return TaskEnd::normal;
}

// A body that takes an interrupted wait as a value and ends normally, like a
// reader cancelled while it waits.
TaskBody patient(asio::io_context& io)
{
    asio::steady_timer timer(io, 10s);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return TaskEnd::normal;
}

TaskBody ends_with(TaskEnd how)
{
    co_return how;
}

TaskBody fails()
{
    throw std::runtime_error("task failed");
    co_return TaskEnd::normal;
}

// Notes, when the body's frame lets it go, whether what the task keeps alive
// was still there.
struct FrameWitness {
    std::weak_ptr<int> kept;
    bool* kept_at_frame_end;
    ~FrameWitness() { *kept_at_frame_end = !kept.expired(); }
};

// Waits (taking an aborted wait as a value), then fails or ends normally. The
// frame holds the witness until it goes.
TaskBody holds_witness(asio::io_context& io, std::chrono::milliseconds wait, bool fail,
                       [[maybe_unused]] std::shared_ptr<FrameWitness> witness)
{
    asio::steady_timer timer(io, wait);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (fail)
        throw std::runtime_error("task failed");
    co_return TaskEnd::normal;
}

void run_for(asio::io_context& io, std::chrono::milliseconds limit = 5s)
{
    io.restart();
    io.run_for(limit);
}

// Runs the loop until the task has ended (or the limit has passed).
void run_until_done(asio::io_context& io, const Task& task, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!task.done() && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(10ms);
}

}  // namespace

TEST(Task, EndsInOneOfThreeWays)
{
    asio::io_context io;
    int steps = 0;
    Task normal = Task::spawn(io.get_executor(), sleeper(io, 1ms, &steps));
    Task cancelled = Task::spawn(io.get_executor(), ends_with(TaskEnd::cancelled));
    Task failed = Task::spawn(io.get_executor(), fails());
    EXPECT_FALSE(normal.done());
    run_for(io);
    EXPECT_EQ(normal.end(), TaskEnd::normal);
    EXPECT_EQ(cancelled.end(), TaskEnd::cancelled);
    EXPECT_EQ(failed.end(), TaskEnd::error);
    EXPECT_THROW(std::rethrow_exception(failed.error()), std::runtime_error);
}

TEST(Task, StartsOnlyAfterWhatWasQueuedBeforeIt)
{
    asio::io_context io;
    int steps = 0;
    Task task = Task::spawn(io.get_executor(), sleeper(io, 1ms, &steps));
    EXPECT_EQ(steps, 0);  // spawning never runs the body
    run_for(io);
    EXPECT_EQ(steps, 1);
}

TEST(Task, CancelledBeforeItsFirstStepDoesNoWork)
{
    asio::io_context io;
    int steps = 0;
    Task task = Task::spawn(io.get_executor(), sleeper(io, 10s, &steps));
    task.cancel();
    run_for(io);
    EXPECT_EQ(task.end(), TaskEnd::cancelled);
    EXPECT_EQ(steps, 0);
}

TEST(Task, CancelDuringAWait)
{
    asio::io_context io;
    int steps = 0;
    Task sleeping = Task::spawn(io.get_executor(), sleeper(io, 10s, &steps));
    Task waiting = Task::spawn(io.get_executor(), patient(io));
    io.run_for(50ms);
    ASSERT_FALSE(sleeping.done());
    sleeping.cancel();
    waiting.cancel();
    run_for(io, 1s);
    // A wait that throws when aborted ends the task as cancelled; one that
    // takes the abort as a value decides for itself (here: normally).
    EXPECT_EQ(sleeping.end(), TaskEnd::cancelled);
    EXPECT_EQ(waiting.end(), TaskEnd::normal);
    sleeping.cancel();  // after the end: nothing happens
    EXPECT_EQ(sleeping.end(), TaskEnd::cancelled);
}

TEST(Task, IdleTaskEndsAsASpawnedOneWouldWithoutABody)
{
    asio::io_context io;
    int ran = 0;
    // Cancelled before it started: ends cancelled, and its end never runs.
    Task early = Task::idle(io.get_executor(), [&] { ++ran; });
    early.cancel();
    run_for(io);
    EXPECT_EQ(early.end(), TaskEnd::cancelled);
    EXPECT_EQ(ran, 0);

    // Started, it waits until cancelled; the cancel ends it on the loop,
    // normally, after its end ran once, however often it was asked.
    Task idle = Task::idle(io.get_executor(), [&] { ++ran; });
    bool ended_after_it_ran = false;
    idle.on_done([&] { ended_after_it_ran = ran == 1; });
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(idle.done());
    idle.cancel();
    idle.cancel();
    EXPECT_TRUE(idle.cancel_requested());
    EXPECT_FALSE(idle.done()) << "ended inside cancel()";
    run_for(io, 1s);
    EXPECT_EQ(idle.end(), TaskEnd::normal);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(ended_after_it_ran);
}

TEST(TaskGroup, EndsAsTheFirstCancelledOrFailedTaskSays)
{
    struct Case {
        const char* name;
        std::vector<TaskEnd> ends;
        TaskEnd expected;
    };
    const Case cases[] = {
        {"all normal", {TaskEnd::normal, TaskEnd::normal}, TaskEnd::normal},
        {"one cancelled", {TaskEnd::normal, TaskEnd::cancelled}, TaskEnd::cancelled},
        {"one failed", {TaskEnd::normal, TaskEnd::error}, TaskEnd::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        std::vector<Task> tasks;
        for (TaskEnd how : c.ends)
            tasks.push_back(Task::spawn(io.get_executor(), how == TaskEnd::error ? fails() : ends_with(how)));
        // One task that would run long: the group must not wait for it when
        // another already decided the outcome.
        int steps = 0;
        if (c.expected != TaskEnd::normal)
            tasks.push_back(Task::spawn(io.get_executor(), sleeper(io, 10s, &steps)));
        Task group = Task::spawn(io.get_executor(), wait_for_group(tasks));
        run_until_done(io, group);
        EXPECT_EQ(group.end(), c.expected);
        for (auto& t : tasks)
            t.cancel();
        run_for(io, 1s);
    }
}

TEST(TaskGroup, CancellingTheWaiterCancelsEveryTask)
{
    asio::io_context io;
    int steps = 0;
    // A patient task ends normally when cancelled; the sleeper ends cancelled,
    // and that decides the group.
    std::vector<Task> tasks{Task::spawn(io.get_executor(), patient(io)),
                            Task::spawn(io.get_executor(), sleeper(io, 10s, &steps))};
    Task group = Task::spawn(io.get_executor(), wait_for_group(tasks));
    io.run_for(50ms);
    ASSERT_FALSE(group.done());
    group.cancel();
    run_for(io, 2s);
    EXPECT_EQ(group.end(), TaskEnd::cancelled);
    EXPECT_EQ(tasks[0].end(), TaskEnd::normal);
    EXPECT_EQ(tasks[1].end(), TaskEnd::cancelled);
}

namespace {

// Like a run: spawns its tasks, waits for them as a group. The cancellation
// of the run is queued before the tasks exist.
TaskBody run_like(asio::io_context& io, Task& self, std::vector<Task>& tasks, int& steps)
{
    asio::post(io, [&self] { self.cancel(); });
    tasks = {Task::spawn(io.get_executor(), sleeper(io, 10s, &steps)),
             Task::spawn(io.get_executor(), sleeper(io, 10s, &steps))};
    co_return co_await wait_for_group(tasks);
}

}  // namespace

TEST(TaskGroup, WaiterCancelledBeforeTheTasksStartedReachesThemFirst)
{
    // The cancellation runs before the tasks' first step: none of them does
    // any work, and the group still ends cancelled.
    asio::io_context io;
    int steps = 0;
    std::vector<Task> tasks;
    Task run;
    run = Task::spawn(io.get_executor(), run_like(io, run, tasks, steps));
    run_for(io, 2s);
    EXPECT_EQ(run.end(), TaskEnd::cancelled);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].end(), TaskEnd::cancelled);
    EXPECT_EQ(steps, 0);
}

// A task ends normally and, in the same loop turn, after the group has
// already been woken by that end, the waiter is cancelled. The cancellation
// must still reach the other tasks: the sleeper here would otherwise sleep
// for 10 s and the group with it.
TEST(TaskGroup, CancellationInTheTurnOfANormalEndIsNotLost)
{
    asio::io_context io;
    int steps = 0;
    std::vector<Task> tasks{Task::spawn(io.get_executor(), patient(io)),
                            Task::spawn(io.get_executor(), sleeper(io, 10s, &steps))};
    Task group = Task::spawn(io.get_executor(), wait_for_group(tasks));
    io.run_for(50ms);
    ASSERT_FALSE(group.done());
    // Registered after the group's own wake-up, so it runs right after it.
    tasks[0].on_done([&group] { group.cancel(); });
    tasks[0].cancel();  // the patient task ends normally
    run_until_done(io, group, 2s);
    EXPECT_EQ(group.end(), TaskEnd::cancelled);
    EXPECT_EQ(tasks[0].end(), TaskEnd::normal);
    EXPECT_EQ(tasks[1].end(), TaskEnd::cancelled);
}

// What a task keeps alive stays while the task waits and goes once it has
// ended, however it ended; a body that ran lets go of its frame first.
TEST(Task, KeepsItsObjectAliveUntilTheBodyIsGone)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds wait;
        bool fail;
        bool cancel_before_start;
        bool cancel_while_waiting;
        TaskEnd end;
    };
    const Case cases[] = {
        {"ends by itself", 1ms, false, false, false, TaskEnd::normal},
        {"fails", 1ms, true, false, false, TaskEnd::error},
        {"cancelled while it waits", 10s, false, false, true, TaskEnd::normal},
        {"cancelled before its first step", 10s, false, true, false, TaskEnd::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto object = std::make_shared<int>(7);
        std::weak_ptr<int> weak = object;
        bool kept_at_frame_end = false;
        std::shared_ptr<FrameWitness> witness(new FrameWitness{weak, &kept_at_frame_end});
        Task task = Task::spawn(io.get_executor(), holds_witness(io, c.wait, c.fail, std::move(witness)),
                                std::move(object));
        if (c.cancel_before_start)
            task.cancel();
        io.run_for(50ms);
        if (c.cancel_while_waiting) {
            EXPECT_FALSE(task.done());
            EXPECT_FALSE(weak.expired());
            task.cancel();
        }
        run_until_done(io, task);
        run_for(io, 1s);
        EXPECT_EQ(task.end(), c.end);
        EXPECT_TRUE(weak.expired());
        if (!c.cancel_before_start) {
            EXPECT_TRUE(kept_at_frame_end);
        }
    }
}
