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
            std::lock_guard lock(_mutex);
            _requested = true;
        }
        _cv.notify_all();
    }

    bool requested() const
    {
        std::lock_guard lock(_mutex);
        return _requested;
    }

    // Sleeps up to `timeout`; true when the stop came first.
    bool wait_for(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, timeout, [&] { return _requested; });
    }

    // Sleeps until the stop.
    void wait() const
    {
        std::unique_lock lock(_mutex);
        _cv.wait(lock, [&] { return _requested; });
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    bool _requested = false;
};

}  // namespace qm::sandbox
