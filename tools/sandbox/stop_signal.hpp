#pragma once

// One-way "the sandbox is shutting down" flag that waiting handlers can sleep
// on, so a delayed or stalled answer never outlives the process's stop.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm::sandbox {

class StopSignal {
public:
    void request()
    {
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
        }
        cv_.notify_all();
    }

    bool requested() const
    {
        std::lock_guard lock(mutex_);
        return requested_;
    }

    // Sleeps up to `timeout`; true when the stop came first.
    bool wait_for(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return requested_; });
    }

    // Sleeps until the stop.
    void wait() const
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return requested_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool requested_ = false;
};

}  // namespace qm::sandbox
