#pragma once

// The loop of a run as the UI thread sees it: whether it still runs, and the
// way to schedule a call onto it. The worker closes the handle before it
// destroys the loop, so a call is scheduled only onto a live loop; after the
// close, scheduling fails and the caller ignores that.

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <functional>
#include <mutex>

namespace qm {

class LoopHandle {
public:
    explicit LoopHandle(asio::io_context& loop) : loop_(&loop) {}

    LoopHandle(const LoopHandle&) = delete;
    LoopHandle& operator=(const LoopHandle&) = delete;

    bool running() const
    {
        std::lock_guard lock(mutex_);
        return loop_ != nullptr;
    }

    bool post(std::function<void()> call)
    {
        std::lock_guard lock(mutex_);
        if (loop_ == nullptr)
            return false;
        asio::post(*loop_, std::move(call));
        return true;
    }

    void close()
    {
        std::lock_guard lock(mutex_);
        loop_ = nullptr;
    }

    // Closes the handle when the scope that runs its loop is left, however it
    // is left: a handler that throws out of the loop unwinds through here
    // before the loop is destroyed, so no later post can reach freed memory.
    class CloseOnExit {
    public:
        explicit CloseOnExit(LoopHandle& handle) : handle_(handle) {}
        ~CloseOnExit() { handle_.close(); }

        CloseOnExit(const CloseOnExit&) = delete;
        CloseOnExit& operator=(const CloseOnExit&) = delete;

    private:
        LoopHandle& handle_;
    };

private:
    mutable std::mutex mutex_;
    asio::io_context* loop_;
};

}  // namespace qm
