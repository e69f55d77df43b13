// The sessions-to-relay direction when the relay socket takes nothing more:
// the upstream queue's memory stays within its bounds however many sessions
// answer, and a reader that the sweep cancels while it waits for room in the
// queue ends normally, leaving the run's tasks running. Also: an answer too
// large for one datagram once framed is refused before it is copied.
//
// A UDP socket on loopback never refuses a send (the kernel hands each
// datagram to its receiver at once), so a relay socket held full is made here
// from the client end of a loopback stream connection whose far end never
// reads: once its small buffers are full, every send fails with EAGAIN, as a
// UDP socket's does toward a congested link. The data path sends on it as on
// any relay socket (the address it names is ignored by a connected stream).

#include "engine/data_path/data_path.hpp"
#include "engine/io/descriptor_limit.hpp"
#include "engine/task/task.hpp"
#include "engine/data_path/upstream_queue.hpp"
#include "tests/engine/data_path_harness.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace qm;
using namespace std::chrono_literals;
using asio::ip::udp;
using namespace qm::data_path_test;

namespace {

Remote nth_remote(std::size_t i)
{
    return Remote{{198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                  static_cast<std::uint16_t>(10000 + i)};
}

std::size_t open_descriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A data path whose relay socket is held full, on its own loop thread.
class UpstreamBoundTest : public ::testing::Test {
protected:
    ~UpstreamBoundTest() override { finish(); }

    void make_path(double idle = DEFAULT_SESSION_IDLE_SEC, double sweep_period = SWEEP_PERIOD_SEC)
    {
        ASSERT_TRUE(relay_.ok());
        udp::socket relay_sock(io_, udp::v4(), relay_.take());
        DataPathConfig config;
        config.relay_addr = relay_.endpoint();
        config.local_host = "127.0.0.1";
        config.local_port = service_.port();
        config.token_b = "tok";
        config.hello_interval = 60;
        config.session_idle_sec = idle;
        config.sweep_period = sweep_period;
        config.session_waits = waits_under_test();
        config.backend = backend_under_test();
        config.stop = std::make_shared<StopFlag>();
        path_ = DataPath::create(std::move(relay_sock), std::move(config));
    }

    void run_loop() { loop_.start(); }

    template <typename F> auto on_loop(F f) { return loop_.call(std::move(f)); }

    struct QueueFigures {
        std::size_t peak_bytes = 0;
        std::size_t peak_datagrams = 0;
        std::size_t capacity_bytes = 0;
        std::size_t waiting = 0;
        std::uint64_t to_relay = 0;
        bool operator==(const QueueFigures&) const = default;
    };
    QueueFigures queue_figures()
    {
        return on_loop([this] {
            const UpstreamQueue& q = path_->upstream_queue();
            return QueueFigures{q.peak_bytes(), q.peak_datagrams(), q.capacity_bytes(), q.waiting(),
                                path_->counters().snapshot().to_relay_datagrams};
        });
    }

    // The figures once the loop has nothing left to do: the same over a few
    // looks in a row (bounded in time).
    QueueFigures settled_figures()
    {
        QueueFigures last = queue_figures();
        int same = 0;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (same < 5 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            const QueueFigures now = queue_figures();
            same = now == last ? same + 1 : 0;
            last = now;
        }
        return last;
    }

    void finish()
    {
        loop_.finish([this] {
            for (const auto& task : tasks_)
                task.cancel();
            path_->close_all();
        });
    }

    test::LoopThread loop_;
    asio::io_context& io_ = loop_.io();
    RelayThatNeverReads relay_;
    Peer service_;
    std::shared_ptr<DataPath> path_;
    std::vector<Task> tasks_;
};

struct ManyAnswers {
    const char* name;
    std::size_t datagram_size;
    std::size_t per_session;  // what a session socket's default buffer holds
};

class UpstreamBoundMany : public UpstreamBoundTest,
                          public ::testing::WithParamInterface<std::tuple<ManyAnswers, SessionWaits>> {
protected:
    void SetUp() override { waits_under_test() = std::get<1>(GetParam()); }
};

// A thousand sessions whose local service answers while the relay socket
// refuses everything: each session's reader wakes with datagrams waiting, and
// however many wake, the queue holds no more than its limits allow. Small
// answers meet the count limit first, large ones the byte limit.
TEST_P(UpstreamBoundMany, QueueStaysWithinItsLimitsWhileTheRelayRefuses)
{
    constexpr std::size_t SESSIONS = 1000;
    const ManyAnswers& c = std::get<0>(GetParam());
    const std::uint64_t limit = raise_descriptor_limit();
    ASSERT_GE(limit, open_descriptors() + SESSIONS + DEFAULT_DESCRIPTOR_RESERVE + 64)
        << "the test needs a descriptor per session";
    make_path();

    // The sessions are opened before the loop runs, and every answer is
    // waiting in its session's socket when it starts.
    std::vector<udp::endpoint> ports;
    for (std::size_t i = 0; i < SESSIONS; ++i) {
        path_->ensure_session(nth_remote(i));
        ports.push_back(reachable(path_->session_local_endpoint(nth_remote(i))));
    }
    const std::string answer(c.datagram_size, 'a');
    for (std::size_t k = 0; k < c.per_session; ++k)
        for (const auto& port : ports)
            service_.send(answer, port);
    run_loop();

    const QueueFigures f = settled_figures();
    std::printf("[ figures  ] %s: peak %zu bytes, %zu datagrams; buffer %zu bytes; %llu taken by the relay\n", c.name,
                f.peak_bytes, f.peak_datagrams, f.capacity_bytes, static_cast<unsigned long long>(f.to_relay));
    EXPECT_LE(f.peak_bytes, UpstreamQueue::MAX_BYTES);
    EXPECT_LE(f.peak_datagrams, UpstreamQueue::MAX_DATAGRAMS);
    EXPECT_LE(f.capacity_bytes, UpstreamQueue::MAX_BYTES);
    // The case did what it is for: the relay still refuses, with the queue
    // filled to one of its limits.
    EXPECT_GT(f.waiting, 0u) << "the relay socket took everything";
    EXPECT_TRUE(f.peak_datagrams == UpstreamQueue::MAX_DATAGRAMS ||
                f.peak_bytes + MAX_DATAGRAM > UpstreamQueue::MAX_BYTES)
        << "the queue never reached a limit";
}

INSTANTIATE_TEST_SUITE_P(Table, UpstreamBoundMany,
                         ::testing::Combine(::testing::Values(ManyAnswers{"small", 4000, 16},
                                                              ManyAnswers{"large", 30000, 2}),
                                            EACH_SESSION_WAITS),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    waits_name(std::get<1>(info.param));
                         });

// The pseudo remote's reader waits for room in the queue when its session
// goes idle and the sweep takes it: the reader ends normally, as it does when
// cancelled waiting for a datagram, and the run's tasks go on.
class UpstreamBoundWaits : public UpstreamBoundTest, public ::testing::WithParamInterface<SessionWaits> {
protected:
    void SetUp() override { waits_under_test() = GetParam(); }
};

TEST_P(UpstreamBoundWaits, ReaderSweptWhileWaitingForRoomEndsNormally)
{
    make_path(/*idle=*/0.5, /*sweep_period=*/0.1);
    path_->start_tasks(tasks_);
    const Task reader = tasks_.at(0);
    std::optional<TaskEnd> group_end;
    asio::co_spawn(
        io_,
        [](std::vector<Task> tasks, std::optional<TaskEnd>* end) -> asio::awaitable<void> {
            *end = co_await wait_for_group(std::move(tasks));
        }(tasks_, &group_end),
        asio::detached);
    run_loop();

    // Answers on the pseudo remote's socket until its reader takes no more:
    // the queue holds some and stays as it is while answers keep coming,
    // because the reader waits for room with answers waiting in its socket.
    const udp::endpoint pseudo(LOOPBACK,
                               on_loop([this] { return path_->session_local_port(pseudo_remote); }).value_or(0));
    const std::string answer(30000, 'a');
    const auto queued = [this] { return on_loop([this] { return path_->upstream_queue().bytes(); }); };
    std::size_t last = queued();
    int unchanged = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int sent = 0; unchanged < 3 && sent < 2000 && std::chrono::steady_clock::now() < deadline; ++sent) {
        service_.send(answer, pseudo);
        std::this_thread::sleep_for(5ms);
        const std::size_t now = queued();
        unchanged = now == last && now > 0 ? unchanged + 1 : 0;
        last = now;
    }
    ASSERT_EQ(unchanged, 3) << "the reader never had to wait for room";
    ASSERT_EQ(on_loop([this] { return path_->upstream_queue().room(); }), 0u);

    // Silent from now on: the sweep takes the session.
    const auto swept_by = std::chrono::steady_clock::now() + 5s;
    while (on_loop([this] { return path_->session_count(); }) != 0 && std::chrono::steady_clock::now() < swept_by)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(on_loop([this] { return path_->session_count(); }), 0u);

    // The reader ends, then a few more turns for anything its end set off.
    const auto ended_by = std::chrono::steady_clock::now() + 5s;
    while (!on_loop([&] { return reader.done(); }) && std::chrono::steady_clock::now() < ended_by)
        std::this_thread::sleep_for(10ms);
    for (int turn = 0; turn < 3; ++turn)
        on_loop([] { return 0; });
    const auto ends = on_loop([&] { return std::pair(reader.end(), group_end); });
    EXPECT_EQ(ends.first, TaskEnd::normal);
    EXPECT_FALSE(ends.second.has_value()) << "the run's wait ended";

    // The run's stop still ends the wait, which then leaves nothing behind.
    on_loop([this] {
        for (const auto& task : tasks_)
            task.cancel();
        return 0;
    });
    const auto stopped_by = std::chrono::steady_clock::now() + 5s;
    while (!on_loop([&] { return group_end.has_value(); }) && std::chrono::steady_clock::now() < stopped_by)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(on_loop([&] { return group_end; }), TaskEnd::cancelled);
}

INSTANTIATE_TEST_SUITE_P(Waits, UpstreamBoundWaits, EACH_SESSION_WAITS, waits_param_name);

}  // namespace

namespace {

// Answers of one remote while the relay socket is full: they wait, none is
// dropped, and they reach the relay in the order the local service sent them
// (with io_uring a send that finds the socket full fails and goes again; the
// ones behind it must not pass it).
class UpstreamOrder : public UpstreamBoundTest, public ::testing::WithParamInterface<PathUnderTest> {
protected:
    void SetUp() override { use_path_under_test(GetParam()); }
    void TearDown() override { restore_default_path(); }
};

TEST_P(UpstreamOrder, AnswersWaitForAFullRelaySocketAndKeepTheirOrder)
{
    constexpr int ANSWERS = 100;
    make_path();
    path_->start_tasks(tasks_);
    run_loop();
    const udp::endpoint pseudo(LOOPBACK,
                               on_loop([this] { return path_->session_local_port(pseudo_remote); }).value_or(0));
    // Far more than the stream's buffers hold: the relay socket is full
    // long before the last one is taken.
    for (int i = 0; i < ANSWERS; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "#%04d", i);
        service_.send(number + std::string(500, '.'), pseudo);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(on_loop([this] { return path_->counters().snapshot().to_relay_datagrams; }),
              static_cast<std::uint64_t>(ANSWERS))
        << "the relay socket never was full";

    // Read now: the stream carries the frames back to back.
    std::string stream;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const std::string prefix = "QMU|tok|";
    // The numbers of the frames that have arrived, each "#NNNN" after the
    // prefix; one whose number is not wholly there yet (the stream may end in
    // the middle of a frame) is not counted.
    const auto numbers = [&] {
        std::vector<int> out;
        for (std::size_t at = stream.find(prefix); at != std::string::npos && at + prefix.size() + 5 <= stream.size();
             at = stream.find(prefix, at + 1))
            out.push_back(std::atoi(stream.substr(at + prefix.size() + 1, 4).c_str()));
        return out;
    };
    while (numbers().size() < ANSWERS && std::chrono::steady_clock::now() < deadline)
        stream += relay_.read_far(100ms);
    const std::vector<int> order = numbers();
    std::vector<int> expected(ANSWERS);
    for (int i = 0; i < ANSWERS; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(path_->counters().snapshot().dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, UpstreamOrder, EACH_PATH, path_param_name);

}  // namespace

// The harness's relay is a real UDP socket that takes everything; the frame
// sizes meet the largest UDP payload.
namespace {

struct FrameCase {
    const char* name;
    std::size_t frame_size;
    bool delivered;
};

class UpstreamFrameSize : public ::testing::TestWithParam<std::tuple<FrameCase, SessionWaits>>, public Harness {
protected:
    void SetUp() override { waits_under_test() = std::get<1>(GetParam()); }
};

// An answer that fits once framed goes to the relay; one a byte longer is
// refused before it is copied into the queue, counted as a failed send, and
// the answers after it still go.
TEST_P(UpstreamFrameSize, TooLargeOnceFramedIsRefusedBeforeItIsCopied)
{
    const FrameCase& c = std::get<0>(GetParam());
    start();
    const std::string prefix = "QMU|" + token_ + "|";
    const std::string answer(c.frame_size - prefix.size(), 'a');
    service_.send(answer, session_endpoint(pseudo_remote));
    service_.send("after", session_endpoint(pseudo_remote));

    if (c.delivered) {
        EXPECT_EQ(relay_.next_frame(), prefix + answer);
    }
    EXPECT_EQ(relay_.next_frame(), prefix + "after");
    // Counted on the loop thread, maybe only after the relay has the frame.
    const std::uint64_t failed = c.delivered ? 0 : 1;
    EXPECT_TRUE(eventually([&] { return figures().dropped_send_failed == failed; }));
    EXPECT_EQ(figures().dropped_send_failed, failed);
    const std::size_t peak = on_loop([this] { return path_->upstream_queue().peak_bytes(); });
    EXPECT_EQ(peak >= c.frame_size, c.delivered) << "peak " << peak << " bytes in the queue";
}

INSTANTIATE_TEST_SUITE_P(Table, UpstreamFrameSize,
                         ::testing::Combine(::testing::Values(FrameCase{"largest", MAX_DATAGRAM, true},
                                                              FrameCase{"one_byte_over", MAX_DATAGRAM + 1, false}),
                                            EACH_SESSION_WAITS),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    waits_name(std::get<1>(info.param));
                         });

}  // namespace
