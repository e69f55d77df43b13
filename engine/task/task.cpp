#include "engine/task/task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>
#include <utility>

namespace qm {

struct Task::State {
    asio::cancellation_signal signal;
    bool cancel_requested = false;
    bool started = false;
    std::optional<TaskEnd> end;
    std::exception_ptr error;
    std::vector<std::function<void()>> waiters;
    // An idle task's end: posted on the loop by its cancellation.
    std::function<void()> on_cancel;
    asio::any_io_executor idle_executor;

    void finish(TaskEnd how, std::exception_ptr e = nullptr)
    {
        end = how;
        error = std::move(e);
        auto callbacks = std::move(waiters);
        waiters.clear();
        for (auto& callback : callbacks)
            callback();
    }
};

namespace {

bool is_abort(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Runs the body with the cancellation state reset to "not thrown": our bodies
// take aborted waits as values and decide themselves how they end.
// What the task keeps alive is taken into a local ahead of the body: locals
// go in the reverse order, so it is let go only after the body's frame.
asio::awaitable<TaskEnd> run_body(TaskBody body, std::shared_ptr<const void> keep_alive)
{
    const std::shared_ptr<const void> kept = std::move(keep_alive);
    TaskBody running = std::move(body);
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(running);
}

}  // namespace

Task Task::spawn(const asio::any_io_executor& executor, TaskBody body, std::shared_ptr<const void> keep_alive)
{
    auto state = std::make_shared<State>();
    asio::post(executor, [executor, state, body = std::move(body), keep_alive = std::move(keep_alive)]() mutable {
        if (state->cancel_requested) {
            state->finish(TaskEnd::cancelled);
            return;
        }
        state->started = true;
        asio::co_spawn(executor, run_body(std::move(body), std::move(keep_alive)),
                       asio::bind_cancellation_slot(
                           state->signal.slot(),
                           [state](std::exception_ptr e, TaskEnd how) {
                               if (!e)
                                   state->finish(how);
                               else if (state->cancel_requested && is_abort(e))
                                   state->finish(TaskEnd::cancelled);
                               else
                                   state->finish(TaskEnd::error, e);
                           }));
    });
    return Task(std::move(state));
}

Task Task::idle(const asio::any_io_executor& executor, std::function<void()> on_cancel)
{
    auto state = std::make_shared<State>();
    state->on_cancel = std::move(on_cancel);
    state->idle_executor = executor;
    asio::post(executor, [state] {
        if (state->cancel_requested) {
            state->on_cancel = nullptr;
            state->finish(TaskEnd::cancelled);
            return;
        }
        state->started = true;
    });
    return Task(std::move(state));
}

void Task::cancel() const
{
    if (!state_ || state_->end)
        return;
    const bool repeated = std::exchange(state_->cancel_requested, true);
    if (!state_->started)
        return;
    if (state_->idle_executor) {
        if (repeated)
            return;
        asio::post(state_->idle_executor, [state = state_] {
            if (auto on_cancel = std::exchange(state->on_cancel, nullptr))
                on_cancel();
            state->finish(TaskEnd::normal);
        });
        return;
    }
    state_->signal.emit(asio::cancellation_type::all);
}

bool Task::done() const
{
    return state_ && state_->end.has_value();
}

bool Task::cancel_requested() const
{
    return state_ && state_->cancel_requested;
}

std::optional<TaskEnd> Task::end() const
{
    return state_ ? state_->end : std::nullopt;
}

std::exception_ptr Task::error() const
{
    return state_ ? state_->error : nullptr;
}

void Task::on_done(std::function<void()> callback) const
{
    if (!state_)
        return;
    if (state_->end)
        callback();
    else
        state_->waiters.push_back(std::move(callback));
}

namespace {

// The wake-up of a group wait: completes when one of the tasks ends. Its
// cancellation handler passes a cancellation of the waiter on to every task
// at once, so that tasks which have not started yet never start.
class GroupWake : public std::enable_shared_from_this<GroupWake> {
public:
    explicit GroupWake(const std::vector<Task>& tasks) : tasks_(tasks) {}

    void task_ended()
    {
        if (auto complete = std::exchange(complete_, nullptr))
            complete();
    }

    template <typename Token>
    auto async_wait(Token&& token)
    {
        return asio::async_initiate<Token, void()>(
            [self = shared_from_this()](auto handler) {
                using Handler = decltype(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto executor = asio::get_associated_executor(handler);
                auto shared = std::make_shared<Handler>(std::move(handler));
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(self)](asio::cancellation_type) {
                        if (auto wake = weak.lock())
                            wake->cancel_tasks();
                    });
                }
                self->complete_ = [shared, slot, executor]() mutable {
                    if (slot.is_connected())
                        slot.clear();
                    asio::post(executor, [shared] { std::move(*shared)(); });
                };
            },
            token);
    }

    bool cancelled() const { return cancelled_; }

    // Passes a cancellation of the waiter on to every task. Repeating it does
    // nothing more.
    void cancel_tasks()
    {
        if (std::exchange(cancelled_, true))
            return;
        for (const auto& task : tasks_)
            task.cancel();
    }

private:
    std::vector<Task> tasks_;
    std::function<void()> complete_;
    bool cancelled_ = false;
};

}  // namespace

asio::awaitable<TaskEnd> wait_for_group(std::vector<Task> tasks)
{
    auto wake = std::make_shared<GroupWake>(tasks);
    for (const auto& task : tasks)
        task.on_done([weak = std::weak_ptr(wake)] {
            if (auto w = weak.lock())
                w->task_ended();
        });

    for (;;) {
        // A cancellation of the waiter that came while no wake-up was pending
        // (a task's end had already woken it, in the same loop turn) reached
        // no handler; the coroutine's cancellation state still holds it.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            wake->cancel_tasks();

        std::size_t ended_normally = 0;
        for (const auto& task : tasks) {
            if (!task.done())
                continue;
            if (*task.end() == TaskEnd::cancelled)
                co_return TaskEnd::cancelled;
            if (*task.end() == TaskEnd::error)
                std::rethrow_exception(task.error());
            ++ended_normally;
        }
        if (ended_normally == tasks.size())
            co_return wake->cancelled() ? TaskEnd::cancelled : TaskEnd::normal;
        co_await wake->async_wait(asio::use_awaitable);
    }
}

}  // namespace qm
