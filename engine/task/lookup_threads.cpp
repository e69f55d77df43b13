#include "engine/task/lookup_threads.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

class LookupThreads {
public:
    LookupThreads() = default;
    LookupThreads(const LookupThreads&) = delete;
    LookupThreads& operator=(const LookupThreads&) = delete;

    // The last guard, at the program's end: waits as long as it takes.
    ~LookupThreads()
    {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return running_ == 0; });
        }
        join_ended();
    }

    void start(std::function<void()> work)
    {
        join_ended();
        std::lock_guard lock(mutex_);
        // Made under the lock: the thread reports its end only once it is in
        // the list. A thread that cannot be made leaves the list as it was.
        threads_.emplace_back([this, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                // Nothing to report to: the starter collects outcomes
                // through what `work` holds.
            }
            std::lock_guard lock(mutex_);
            ended_.push_back(std::this_thread::get_id());
            --running_;
            changed_.notify_all();
        });
        ++running_;
    }

    bool join_all(double seconds)
    {
        const auto limit = std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e6));
        bool all = false;
        {
            std::unique_lock lock(mutex_);
            all = changed_.wait_for(lock, limit, [this] { return running_ == 0; });
        }
        join_ended();
        return all;
    }

private:
    // Joins the threads that have ended: each has only its return left.
    void join_ended()
    {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            for (const auto id : ended_) {
                auto it = std::find_if(threads_.begin(), threads_.end(),
                                       [id](const std::thread& t) { return t.get_id() == id; });
                ended.push_back(std::move(*it));
                threads_.erase(it);
            }
            ended_.clear();
        }
        for (auto& thread : ended)
            thread.join();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;  // running, or ended and not joined yet
    std::vector<std::thread::id> ended_;
    std::size_t running_ = 0;
};

LookupThreads& lookup_threads()
{
    static LookupThreads threads;
    return threads;
}

}  // namespace

void start_lookup_thread(std::function<void()> work)
{
    lookup_threads().start(std::move(work));
}

bool join_lookup_threads(double seconds)
{
    return lookup_threads().join_all(seconds);
}

}  // namespace qm
