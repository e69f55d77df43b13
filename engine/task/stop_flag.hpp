#pragma once

#include <atomic>

namespace qm {

// Set by the UI thread to ask a run to stop; read by the run's loops.
class StopFlag {
public:
    void set() { flag_.store(true, std::memory_order_release); }
    void clear() { flag_.store(false, std::memory_order_release); }
    bool is_set() const { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

}  // namespace qm
