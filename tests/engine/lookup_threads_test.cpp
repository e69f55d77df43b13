// The threads of name lookups (getaddrinfo cannot be cancelled): nobody waits
// for one while it runs, yet none outlives the program. The program's end
// joins them through the runner's wait, within its bound.

#include "engine/task/background_lookup.hpp"
#include "engine/task/lookup_threads.hpp"
#include "engine/run/status_events.hpp"
#include "engine/run/tunnel_runner.hpp"

#include "tests/common/process_counts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

using namespace qm;

namespace {

std::size_t threads_of_this_process()
{
    return static_cast<std::size_t>(qm::test::count_threads());
}

// Lookup threads that block until the test lets them go.
class HeldLookups {
public:
    explicit HeldLookups(int count)
    {
        for (int i = 0; i < count; ++i)
            start_lookup_thread([released = released_] { released.wait(); });
    }
    ~HeldLookups() { release(); }

    void release()
    {
        if (!std::exchange(released_once_, true))
            release_.set_value();
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool released_once_ = false;
};

class LookupThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Lookups that earlier tests of this process left running end first.
        ASSERT_TRUE(join_lookup_threads(30.0));
        // ThreadSanitizer's runtime starts a helper thread of its own with
        // the process's first thread: made now, it is in every count taken.
        std::thread([] {}).join();
    }
};

}  // namespace

TEST_F(LookupThreads, JoinWaitsForEveryOneWithinItsBoundAndLeavesNoneBehind)
{
    const std::size_t before = threads_of_this_process();
    HeldLookups held(3);
    EXPECT_EQ(threads_of_this_process(), before + 3);
    EXPECT_FALSE(join_lookup_threads(0.1)) << "three still run";
    held.release();
    EXPECT_TRUE(join_lookup_threads(5.0));
    EXPECT_EQ(threads_of_this_process(), before);
}

// A run's lookup outlives the lookup object (the data path that started it
// may be gone while getaddrinfo still runs), but not the join.
TEST_F(LookupThreads, LookupOutlivingItsOwnerIsJoined)
{
    const std::size_t before = threads_of_this_process();
    for (int i = 0; i < 8; ++i) {
        BackgroundLookup lookup;
        lookup.start("localhost", 53);
    }
    EXPECT_TRUE(join_lookup_threads(10.0));
    EXPECT_EQ(threads_of_this_process(), before);
}

// The program's end asks the runner; the answer covers lookup threads too, so
// that `main` returns only once none runs and otherwise ends by quick_exit.
TEST_F(LookupThreads, RunnerWaitForWorkerIncludesThem)
{
    TunnelRunner runner(std::make_shared<StatusQueue>(), SessionIdleSetting{});
    HeldLookups held(1);
    EXPECT_FALSE(runner.wait_for_worker(0.2));
    held.release();
    EXPECT_TRUE(runner.wait_for_worker(5.0));
}
