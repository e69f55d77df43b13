// The runner against the real qm-sandbox: stops at every stage of a run,
// a renewal in flight at the stop, consecutive runs, the idle limit read
// once, and many short runs that leave nothing behind.

#include "tests/engine/run_test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include <ostream>
#include <thread>

using namespace qm;
using namespace qm::test;

namespace {

const std::string TOKEN = "tok-runner";
constexpr int LOCAL_PORT = 40998;

std::vector<std::string> tunnel_args(std::vector<std::string> extra = {})
{
    std::vector<std::string> args{"--tunnel", TOKEN + ":0:" + std::to_string(LOCAL_PORT)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> normal_run(const Sandbox& sandbox)
{
    return {"stage Fetching tunnel...",
            "running 127.0.0.1 " + std::to_string(sandbox.tunnel_port(TOKEN)) + " " + std::to_string(LOCAL_PORT) +
                " " + sandbox.relay_ip(),
            "stage Running", "stage Stopping...", "stopped"};
}

// ------------------------------------------------------- stop before Running

enum class StopWhen {
    right_after_start,    // most likely before the run recorded its loop: the flag alone
    during_status_call,   // the run's loop is blocked: the flag ends the request
};

struct EarlyStopCase {
    std::string name;
    StopWhen when;
};

void PrintTo(const EarlyStopCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunnerEarlyStop : public ::testing::TestWithParam<EarlyStopCase> {};

// The stop ends the start-up at its request in flight (or before the next
// one): no `error`, no `running`, "Stopping..." and `stopped`, and nothing
// sent to the relay or renewed. A stop after the start-up's requests but
// before "Running" is covered by the run's own tests (RunStopAtEvent).
TEST_P(RunnerEarlyStop, StartUpEndsAtItsRequestAndNothingIsSentOrRenewed)
{
    Sandbox sandbox(tunnel_args({"--status-delay-ms", "1500"}));
    RunVariables vars(sandbox, {{"QM_HELLO_INTERVAL", "0.25"}});
    RunnerUnderTest runner(sandbox.endpoints());

    runner->start(TOKEN, true, vars.settings());
    if (GetParam().when == StopWhen::during_status_call) {
        ASSERT_TRUE(sandbox.wait_for_event("status", 10s));
    }
    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(20s));
    ASSERT_TRUE(runner->wait_for_worker(10.0));
    std::this_thread::sleep_for(300ms);  // anything sent would have arrived

    runner.events().take_all();
    const std::vector<std::string> after_fetching{"stage Fetching tunnel...", "stage Stopping...", "stopped"};
    const std::vector<std::string> before_fetching{"stage Stopping...", "stopped"};
    const auto lines = runner.events().lines_without_hello();
    if (GetParam().when == StopWhen::during_status_call) {
        EXPECT_EQ(lines, after_fetching);
        EXPECT_EQ(sandbox.events_of("status").size(), 1u);
    } else {
        // The stop may come before the lookup or during it (which ends both
        // before "Fetching tunnel..."), or once the lookup returned (which
        // ends the status request, whose answer is held back).
        EXPECT_TRUE(lines == before_fetching || lines == after_fetching) << ::testing::PrintToString(lines);
        EXPECT_LE(sandbox.events_of("status").size(), 1u);
    }
    EXPECT_EQ(runner.events().hello_count(), 0);
    EXPECT_TRUE(sandbox.events_of("hello").empty());
    EXPECT_TRUE(sandbox.events_of("renew").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RunnerEarlyStop,
                         ::testing::Values(EarlyStopCase{"RightAfterStart", StopWhen::right_after_start},
                                           EarlyStopCase{"DuringStatusCall", StopWhen::during_status_call}),
                         [](const auto& info) { return info.param.name; });

// A server whose answers trickle in: one byte a second, so no single wait of
// the request reaches its time-out and the answer takes a minute.
class TrickleServer {
public:
    TrickleServer()
    {
        const auto trickle = [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
                if (offset >= 60 || done_) {
                    sink.done();
                    return true;
                }
                if (offset > 0) {
                    for (int i = 0; i < 20 && !done_; ++i)
                        std::this_thread::sleep_for(50ms);
                }
                const bool written = sink.write(" ", 1);
                ++bytes_sent_;
                return written;
            });
        };
        server_.Get("/tunnel/status", trickle);
        server_.Get("/resolve", trickle);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~TrickleServer()
    {
        done_ = true;
        server_.stop();
        thread_.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int bytes_sent() const { return bytes_sent_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> bytes_sent_{0};
    std::thread thread_;
};

struct TrickleCase {
    std::string name;
    bool trickling_lookup;  // else the status answer trickles
    std::vector<std::string> expected;
};

void PrintTo(const TrickleCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunnerStopDuringTrickle : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(RunnerStopDuringTrickle, EndsWithinASecondWithoutError)
{
    const auto& c = GetParam();
    Sandbox sandbox(tunnel_args());
    TrickleServer trickle;
    RunVariables vars(sandbox, c.trickling_lookup ? std::map<std::string, std::optional<std::string>>{}
                                           : std::map<std::string, std::optional<std::string>>{
                                                 {"QM_BASE_URL", trickle.origin()}});
    Endpoints endpoints = sandbox.endpoints();
    if (c.trickling_lookup)
        endpoints.doh_url = trickle.origin() + "/resolve";
    RunnerUnderTest runner(endpoints);

    runner->start(TOKEN, true, vars.settings());
    ASSERT_TRUE(eventually([&] { return trickle.bytes_sent() >= 2; }, 10s));  // the answer is under way
    const auto stop_at = Clock::now();
    runner->stop();
    const auto stopped = runner.events().wait_for_stopped(10s);
    ASSERT_TRUE(stopped);
    EXPECT_LT(stopped->at - stop_at, 2s);
    ASSERT_TRUE(runner->wait_for_worker(5.0));
    EXPECT_EQ(runner.events().lines_without_hello(), c.expected);
    EXPECT_TRUE(sandbox.events_of("hello").empty());
    EXPECT_TRUE(sandbox.events_of("renew").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerStopDuringTrickle,
    ::testing::Values(TrickleCase{"StatusAnswer", false, {"stage Fetching tunnel...", "stage Stopping...", "stopped"}},
                      TrickleCase{"LookupAnswer", true, {"stage Stopping...", "stopped"}}),
    [](const auto& info) { return info.param.name; });

// A stop before any start only sets the flag; the next start clears it.
TEST(Runner, StopBeforeAnyStartLeavesTheNextRunAlone)
{
    Sandbox sandbox(tunnel_args());
    RunVariables vars(sandbox);
    RunnerUnderTest runner(sandbox.endpoints());

    runner->stop();
    EXPECT_FALSE(runner->is_running());
    runner->start(TOKEN, false, vars.settings());
    ASSERT_TRUE(runner.events().wait_for([](const auto& e) { return std::holds_alternative<HelloEvent>(e); }, 10s));
    EXPECT_TRUE(runner->is_running());
    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(10s));
    EXPECT_EQ(runner.events().lines_without_hello(), normal_run(sandbox));
}

// ------------------------------------------------------ renewal at the stop

TEST(Runner, StopWhileARenewalIsInFlightEndsOnlyWhenItReturned)
{
    constexpr auto RENEW_DELAY = 4s;
    Sandbox sandbox(tunnel_args({"--renew-delay-ms", "4000"}));
    RunVariables vars(sandbox);
    RunnerUnderTest runner(sandbox.endpoints());

    runner->start(TOKEN, true, vars.settings());
    ASSERT_TRUE(runner.events().wait_for_line("stage Running", 10s));
    ASSERT_TRUE(sandbox.wait_for_event("renew", 5s));  // the request is held by the sandbox now
    const auto stop_at = Clock::now();
    runner->stop();

    const auto stopping = runner.events().wait_for_line("stage Stopping...", 10s);
    ASSERT_TRUE(stopping);
    EXPECT_LT(stopping->at - stop_at, 2s);
    std::this_thread::sleep_until(stop_at + 1500ms);
    EXPECT_TRUE(runner->is_running());
    runner.events().take_all();
    EXPECT_EQ(kind_name(runner.events().seen().back().event), "stage");  // no `stopped` yet

    const auto stopped = runner.events().wait_for_stopped(20s);
    ASSERT_TRUE(stopped);
    // The request was held for 4 s from its arrival, which came at most a
    // poll before stop_at.
    EXPECT_GT(stopped->at - stop_at, RENEW_DELAY / 2);
    ASSERT_TRUE(eventually([&] { return !runner->is_running(); }, 5s));
    EXPECT_EQ(runner.events().lines_without_hello(), normal_run(sandbox));
    EXPECT_EQ(sandbox.events_of("renew").size(), 1u);
}

// --------------------------------------------------------- consecutive runs

// `start` while running is ignored (and says so), arguments and all; once is_running turns
// false the run's `stopped` is already queued, so the next run's events
// follow it.
TEST(Runner, ConsecutiveRunsNeverInterleave)
{
    Sandbox sandbox(tunnel_args());
    RunVariables vars(sandbox, {{"QM_HELLO_INTERVAL", "0.25"}});
    RunnerUnderTest runner(sandbox.endpoints());

    EXPECT_TRUE(runner->start(TOKEN, false, vars.settings()));
    // Ignored, settings and all: this interval would fail a run.
    EXPECT_FALSE(
        runner->start("another-token", true, RunVariables(sandbox, {{"QM_HELLO_INTERVAL", "fast"}}).settings()));
    ASSERT_TRUE(runner.events().wait_for([](const auto& e) { return std::holds_alternative<HelloEvent>(e); }, 10s));
    runner->stop();
    ASSERT_TRUE(eventually([&] { return !runner->is_running(); }, 10s));
    runner.events().take_all();
    ASSERT_FALSE(runner.events().seen().empty());
    EXPECT_EQ(kind_name(runner.events().seen().back().event), "stopped");

    runner->start(TOKEN, false, vars.settings());
    ASSERT_TRUE(runner.events().wait_for_line("stage Running", 10s));
    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(10s));
    ASSERT_TRUE(runner->wait_for_worker(10.0));
    runner.events().take_all();

    auto expected = normal_run(sandbox);
    const auto second = normal_run(sandbox);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(runner.events().lines_without_hello(), expected);
    const auto statuses = sandbox.events_of("status");
    ASSERT_EQ(statuses.size(), 2u);
    for (const auto& s : statuses)
        EXPECT_EQ(s["token"], TOKEN);
    EXPECT_TRUE(sandbox.events_of("renew").empty());
}

// ------------------------------------------------------- idle limit, once

struct IdleOnceCase {
    std::string name;
    std::optional<std::string> at_construction;
    std::optional<std::string> at_start;
    bool runs;
};

void PrintTo(const IdleOnceCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunnerSessionIdle : public ::testing::TestWithParam<IdleOnceCase> {};

// The limit the runner was made with holds for every run; the runner reads
// no variable itself, so the environment at each start does not count.
TEST_P(RunnerSessionIdle, GivenWhenTheRunnerIsMadeNotReadAtEachStart)
{
    const auto& c = GetParam();
    Sandbox sandbox(tunnel_args());
    const RunVariables at_construction(sandbox, {{"QM_SESSION_IDLE_SEC", c.at_construction}});
    RunnerUnderTest runner(sandbox.endpoints(), {}, at_construction.session_idle());
    const RunVariables vars(sandbox, {{"QM_SESSION_IDLE_SEC", c.at_start}});
    const ScopedEnv in_the_environment("QM_SESSION_IDLE_SEC", c.at_start);

    for (int run = 0; run < 2; ++run) {
        runner->start(TOKEN, false, vars.settings());
        if (c.runs) {
            ASSERT_TRUE(runner.events().wait_for_line("stage Running", 10s));
            runner->stop();
        }
        ASSERT_TRUE(runner.events().wait_for_stopped(10s));
        ASSERT_TRUE(runner->wait_for_worker(10.0));
    }
    const std::vector<std::string> failed{"error QM_SESSION_IDLE_SEC is not a number: 'later'", "stopped"};
    auto expected = c.runs ? normal_run(sandbox) : failed;
    const auto once = expected;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(runner.events().lines_without_hello(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RunnerSessionIdle,
                         ::testing::Values(IdleOnceCase{"BadAtStartUpFailsEveryRun", "later", "30", false},
                                           IdleOnceCase{"BadLaterIsNotRead", "30", "later", true}),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ many runs

TEST(Runner, TwoHundredShortRunsLeaveNoDescriptorAndNoThread)
{
    constexpr int RUNS = 200;
    Sandbox sandbox(tunnel_args());
    RunVariables vars(sandbox);
    RunnerUnderTest runner(sandbox.endpoints());

    // One run first: libraries set themselves up once on first use.
    const auto one_run = [&](bool auto_renew) {
        runner->start(TOKEN, auto_renew, vars.settings());
        const bool running = runner.events().wait_for_line("stage Running", 10s).has_value();
        runner->stop();
        const bool stopped = runner.events().wait_for_stopped(10s).has_value();
        return running && stopped && runner->wait_for_worker(10.0);
    };
    ASSERT_TRUE(one_run(true));
    const int fds = count_open_fds();
    const int threads = count_threads();

    const auto deadline = Clock::now() + 200s;
    int done = 0;
    for (; done < RUNS && Clock::now() < deadline; ++done)
        ASSERT_TRUE(one_run(done % 2 == 0)) << "run " << done;
    EXPECT_EQ(done, RUNS) << "too slow";

    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_threads(), threads);
    int stopped = 0;
    for (const auto& s : runner.events().seen())
        stopped += std::holds_alternative<StoppedEvent>(s.event);
    EXPECT_EQ(stopped, done + 1);
}

}  // namespace
