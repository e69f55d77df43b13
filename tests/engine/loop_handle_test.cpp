// The handle through which other threads reach a run's loop (the runner's
// stop() posts the run's cancellation through it). However the scope that
// runs the loop is left, by a return or by a handler that throws out of the
// loop, the handle is closed before the loop is destroyed: a post that comes
// later fails instead of writing into freed memory (AddressSanitizer builds
// catch the latter).

#include "engine/task/loop_handle.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace qm;

namespace {

struct WayOut {
    const char* name;
    bool handler_throws;
};

class LoopHandleWayOut : public ::testing::TestWithParam<WayOut> {};

// The handle as the worker shares it with the other thread.
class Published {
public:
    void set(std::shared_ptr<LoopHandle> handle)
    {
        std::lock_guard lock(mutex_);
        handle_ = std::move(handle);
    }
    std::shared_ptr<LoopHandle> get()
    {
        std::lock_guard lock(mutex_);
        return handle_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<LoopHandle> handle_;
};

// The worker's shape: the loop, its handle and the closing guard, then the
// loop runs until its one handler stops it or throws out of it.
void run_loop_once(bool handler_throws, Published& published)
{
    auto loop = std::make_unique<asio::io_context>(1);
    auto handle = std::make_shared<LoopHandle>(*loop);
    const LoopHandle::CloseOnExit close_handle(*handle);
    published.set(handle);
    asio::post(*loop, [handler_throws, &loop] {
        if (handler_throws)
            throw std::runtime_error("a handler failed");
        loop->stop();
    });
    loop->run();
}

}  // namespace

TEST_P(LoopHandleWayOut, ClosedBeforeTheLoopIsDestroyed)
{
    const WayOut& c = GetParam();
    Published published;
    std::atomic<bool> worker_done = false;
    bool threw = false;

    std::thread worker([&] {
        try {
            run_loop_once(c.handler_throws, published);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        worker_done = true;
    });
    // Another thread posts onto the loop, as stop() does, all through the
    // worker's run and its way out.
    while (!worker_done) {
        if (auto handle = published.get())
            handle->post([] {});
    }
    worker.join();

    EXPECT_EQ(threw, c.handler_throws);
    const auto handle = published.get();
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->running());
    EXPECT_FALSE(handle->post([] {})) << "a post after the loop is gone";
}

INSTANTIATE_TEST_SUITE_P(Table, LoopHandleWayOut,
                         ::testing::Values(WayOut{"loop_stops", false}, WayOut{"handler_throws", true}),
                         [](const auto& info) { return std::string(info.param.name); });
