#pragma once

// An asio event loop on a thread of its own, as a tunnel run has its data
// path: the test (or the benchmark) sets things up on the loop's context,
// starts the thread, runs calls on the loop and waits for their results, and
// ends it with a last call. Header-only: it needs asio, which only the
// targets that link the engine have.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace qm::test {

class LoopThread {
public:
    // How long call() waits for the loop to answer: far above any load a
    // sanitizer build puts on it, so only a loop that is stuck reaches it.
    static constexpr std::chrono::seconds CALL_LIMIT{30};

    // `concurrency_hint` as asio's: 1 for a loop that only its own thread
    // runs, as a run's is.
    explicit LoopThread(int concurrency_hint = ASIO_CONCURRENCY_HINT_DEFAULT)
        : io_(concurrency_hint), guard_(asio::make_work_guard(io_))
    {
    }
    ~LoopThread()
    {
        finish([] {});
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    asio::io_context& io() { return io_; }
    bool started() const { return thread_.joinable(); }

    // Starts the thread; it runs `first` (naming the thread, say) and then
    // the loop until finish(). A handler that throws out of the loop ends it;
    // the error goes to standard error, and later calls fail at once.
    void start(std::function<void()> first = {})
    {
        auto ended = std::make_shared<std::promise<void>>();
        ended_ = ended->get_future();
        thread_ = std::thread([this, ended, first = std::move(first)] {
            try {
                if (first)
                    first();
                io_.run();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "loop thread: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "loop thread: unknown error\n");
            }
            ended->set_value();
        });
    }

    // Runs f on the loop and gives its result (or throws what it threw).
    // Throws std::runtime_error when the loop has not answered within
    // CALL_LIMIT.
    template <typename F> auto call(F f) -> decltype(f())
    {
        using R = decltype(f());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        asio::post(io_, [promise, f = std::move(f)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    promise->set_value();
                } else {
                    promise->set_value(f());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (future.wait_for(CALL_LIMIT) != std::future_status::ready)
            throw std::runtime_error("the loop did not answer within " + std::to_string(CALL_LIMIT.count()) + " s");
        return future.get();
    }

    // Runs `last` on the loop (ending what runs there), lets the loop run dry
    // for up to `drain`, then stops it and joins the thread. True when the
    // loop ran dry by itself. Does nothing once the thread has ended.
    bool finish(const std::function<void()>& last, std::chrono::milliseconds drain = std::chrono::milliseconds(0))
    {
        if (!thread_.joinable())
            return true;
        bool dry = false;
        if (ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            try {
                call(last);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "loop thread: last call: %s\n", e.what());
            }
            guard_.reset();
            dry = ended_.wait_for(drain) == std::future_status::ready;
        }
        io_.stop();
        thread_.join();
        return dry;
    }

    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::shared_future<void> ended_;
    std::thread thread_;
};

}  // namespace qm::test
