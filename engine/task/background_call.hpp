#pragma once

// One blocking call at a time on a thread of its own (lookup_threads.hpp),
// so that it never holds up the loop. The loop takes the result when it next
// looks; the thread holds only the result's slot, never its starter, so a
// call may outlive the run that started it (not the program).

#include "engine/task/lookup_threads.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

template <class Result> class BackgroundCall {
public:
    BackgroundCall() : slot_(std::make_shared<Slot>()) {}

    // Starts `call` unless one is running. Throws std::system_error when no
    // thread can be had; then none runs.
    void start(std::function<Result()> call)
    {
        {
            std::lock_guard lock(slot_->mutex);
            if (slot_->running)
                return;
            slot_->running = true;
            slot_->result.reset();
        }
        try {
            start_lookup_thread([slot = slot_, call = std::move(call)] {
                Result result = call();
                std::lock_guard lock(slot->mutex);
                slot->running = false;
                slot->result = std::move(result);
            });
        } catch (...) {
            std::lock_guard lock(slot_->mutex);
            slot_->running = false;
            throw;
        }
    }

    bool running() const
    {
        std::lock_guard lock(slot_->mutex);
        return slot_->running;
    }

    // A finished call's result, once: nothing while it runs or when already
    // taken.
    std::optional<Result> take()
    {
        std::lock_guard lock(slot_->mutex);
        std::optional<Result> result;
        result.swap(slot_->result);
        return result;
    }

private:
    struct Slot {
        std::mutex mutex;
        bool running = false;
        std::optional<Result> result;
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace qm
