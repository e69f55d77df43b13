#pragma once

// A small task layer over asio coroutines: every task ends in one of three
// observable ways (normally, cancelled, with an error), can be cancelled from
// its loop's thread at any time, also before it first ran, and can be waited
// for as part of a group.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qm {

enum class TaskEnd { normal, cancelled, error };

// The body of a task. It returns normal or cancelled; an exception ends it
// with an error, except an aborted operation after a cancel request, which
// ends it as cancelled (an interrupted sleep, for instance).
using TaskBody = asio::awaitable<TaskEnd>;

class Task {
public:
    Task() = default;

    // Schedules the body on the executor. It first runs from a posted
    // handler: tasks start in the order they were spawned, after everything
    // already queued on the loop, and never inside spawn() itself.
    // `keep_alive` is held until the body's frame is gone (or, for a task
    // cancelled before it ran, until it was dropped): a body that is a
    // coroutine member holds only `this`, and passing the object's
    // shared_from_this() here keeps the object alive while the task runs.
    static Task spawn(const asio::any_io_executor& executor, TaskBody body,
                      std::shared_ptr<const void> keep_alive = nullptr);

    // A task with no body of its own: it only waits for its cancellation,
    // which ends it normally after `on_cancel` ran on the loop. It starts
    // and ends as a spawned task does (cancelled before it started, it ends
    // cancelled and `on_cancel` never runs), and holds no coroutine while it
    // waits: what it needs is captured in `on_cancel`.
    static Task idle(const asio::any_io_executor& executor, std::function<void()> on_cancel);

    // Requests cancellation. Loop thread only. Before the task first ran it
    // ends as cancelled without running; while it waits, its wait is aborted;
    // once it has ended, nothing happens.
    void cancel() const;

    bool valid() const { return state_ != nullptr; }
    bool done() const;
    // Cancellation has been asked for (the task may not have ended yet).
    bool cancel_requested() const;
    std::optional<TaskEnd> end() const;
    std::exception_ptr error() const;  // set when end() is TaskEnd::error

    // Called once, on the loop thread, when the task ends (at once when it
    // already has). Loop thread only.
    void on_done(std::function<void()> callback) const;

    struct State;

private:
    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Waits for a group of tasks. The wait ends
//  - cancelled as soon as one task ends cancelled;
//  - with the error of the first task that fails (rethrown);
//  - normally once every task has ended normally.
// When the waiting coroutine itself is cancelled, the cancellation passes to
// every task of the group and the wait goes on until one of them ends
// cancelled (or all have ended).
asio::awaitable<TaskEnd> wait_for_group(std::vector<Task> tasks);

}  // namespace qm
