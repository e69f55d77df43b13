// Whole tunnel runs against the real qm-sandbox on loopback: the events of
// one run as whole sequences, the HELLO interval, the base URL, renewal, the
// pseudo remote's session and the full chain to a local UDP echo service.

#include "tests/engine/run_test_support.hpp"
#include "tests/common/under_wine.hpp"

#include "engine/data_path/peer_sources.hpp"
#include "engine/run/tunnel_run.hpp"
#include "engine/task/stop_flag.hpp"
#include "engine/task/task.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <thread>

using namespace qm;
using namespace qm::test;

namespace {

const std::string TOKEN = "tok-run";
constexpr int LOCAL_PORT = 40999;  // nothing needs to listen there

std::vector<std::string> tunnel_args(std::vector<std::string> extra = {}, int local_port = LOCAL_PORT)
{
    std::vector<std::string> args{"--tunnel", TOKEN + ":0:" + std::to_string(local_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::string running_line(const Sandbox& sandbox, int local_port = LOCAL_PORT)
{
    return "running 127.0.0.1 " + std::to_string(sandbox.tunnel_port(TOKEN)) + " " + std::to_string(local_port) + " " +
           sandbox.relay_ip();
}

// ------------------------------------------------------------ event sequences

enum class StopAt { never, after_first_hello };

struct SequenceCase {
    std::string name;
    std::vector<std::string> sandbox_faults;
    std::map<std::string, std::optional<std::string>> env;
    StopAt stop;
    std::vector<std::string> expected;  // "{running}" stands for the running event of this sandbox
    int lookups;                        // relay lookups that reached the sandbox
    int status_requests;
};

void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(RunSequence, EventsOfOneRunInOrder)
{
    const auto& c = GetParam();
    Sandbox sandbox(tunnel_args(c.sandbox_faults));
    RunVariables vars(sandbox, c.env);
    RunnerUnderTest runner(sandbox.endpoints(), {}, vars.session_idle());

    runner->start(TOKEN, false, vars.settings());
    if (c.stop == StopAt::after_first_hello) {
        ASSERT_TRUE(runner.events().wait_for([](const auto& e) { return std::holds_alternative<HelloEvent>(e); }, 10s));
        runner->stop();
    }
    ASSERT_TRUE(runner.events().wait_for_stopped(20s));
    ASSERT_TRUE(runner->wait_for_worker(10.0));
    runner.events().take_all();

    std::vector<std::string> expected = c.expected;
    for (auto& line : expected)
        if (line == "{running}")
            line = running_line(sandbox);
    EXPECT_EQ(runner.events().lines_without_hello(), expected);
    EXPECT_EQ(static_cast<int>(sandbox.events_of("resolve").size()), c.lookups);
    EXPECT_EQ(static_cast<int>(sandbox.events_of("status").size()), c.status_requests);
    if (c.stop == StopAt::never) {
        EXPECT_EQ(runner.events().hello_count(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunSequence,
    ::testing::Values(
        SequenceCase{"LookupFails",
                     {"--doh-fail"},
                     {},
                     StopAt::never,
                     {"error Couldn't get tunnel ip for relay.sandbox.test", "stopped"},
                     1,
                     0},
        SequenceCase{"LookupAnswerIsNotIPv4",
                     {"--doh-answer", "relay.example"},
                     {},
                     StopAt::never,
                     {"error The relay address lookup gave 'relay.example', which is not an IPv4 address", "stopped"},
                     1,
                     0},
        SequenceCase{"HelloIntervalOfBlanksOnly",
                     {},
                     {{"QM_HELLO_INTERVAL", " \t "}},
                     StopAt::never,
                     {"error QM_HELLO_INTERVAL is not a number: ' \t '", "stopped"},
                     1,
                     0},
        SequenceCase{"HelloIntervalNotANumber",
                     {},
                     {{"QM_HELLO_INTERVAL", "fast"}},
                     StopAt::never,
                     {"error QM_HELLO_INTERVAL is not a number: 'fast'", "stopped"},
                     1,
                     0},
        // A failed lookup comes first, whatever the variables hold.
        SequenceCase{"LookupFailsWithABadInterval", {"--doh-fail"}, {{"QM_HELLO_INTERVAL", "fast"}}, StopAt::never,
                     {"error Couldn't get tunnel ip for relay.sandbox.test", "stopped"}, 1, 0},
        SequenceCase{"MaxSessionsNotAWholeNumber", {}, {{"QM_MAX_SESSIONS", "0"}}, StopAt::never,
                     {"error QM_MAX_SESSIONS is not a whole number of at least 1: '0'", "stopped"}, 1, 0},
        SequenceCase{"DataPathUnknown", {}, {{"QM_DATA_PATH", "iouring"}}, StopAt::never,
                     {"error QM_DATA_PATH is not one of auto, epoll, io_uring: 'iouring'", "stopped"}, 1, 0},
        SequenceCase{"PeerSourceUnknown", {}, {{"QM_PEER_SOURCE", "per_ip"}}, StopAt::never,
                     {"error QM_PEER_SOURCE is not one of per-ip, shared: 'per_ip'", "stopped"}, 1, 0},
        SequenceCase{"ProxyProtocolUnknown", {}, {{"QM_PROXY_PROTOCOL", "v1"}}, StopAt::never,
                     {"error QM_PROXY_PROTOCOL is not one of off, v2: 'v1'", "stopped"}, 1, 0},
        // A malformed list entry fails the start before any request to the service.
        SequenceCase{"DenyListMalformed",
                     {},
                     {{"QM_DENY", "203.0.113.9, 10.0.0.300"}},
                     StopAt::never,
                     {"error QM_DENY: \"10.0.0.300\" is not an IPv4 address or CIDR block", "stopped"},
                     1,
                     0},
        // Of several unusable values, the interval's message (the first read).
        SequenceCase{"SeveralBadValuesTheIntervalFirst",
                     {},
                     {{"QM_HELLO_INTERVAL", "fast"}, {"QM_MAX_SESSIONS", "0"}, {"QM_DATA_PATH", "iouring"}},
                     StopAt::never,
                     {"error QM_HELLO_INTERVAL is not a number: 'fast'", "stopped"},
                     1,
                     0},
        SequenceCase{"SessionIdleNotANumber",
                     {},
                     {{"QM_SESSION_IDLE_SEC", "soon"}},
                     StopAt::never,
                     {"error QM_SESSION_IDLE_SEC is not a number: 'soon'", "stopped"},
                     0,
                     0},
        SequenceCase{"StatusNotOk",
                     {"--status-error", "Tunnel expired"},
                     {},
                     StopAt::never,
                     {"stage Fetching tunnel...", "error Tunnel expired", "stopped"},
                     1,
                     1},
        SequenceCase{"StatusWithInvalidPorts",
                     {"--invalid-ports"},
                     {},
                     StopAt::never,
                     {"stage Fetching tunnel...", "error Server returned invalid port info.", "stopped"},
                     1,
                     1},
        SequenceCase{"NormalStartAndStop",
                     {},
                     {},
                     StopAt::after_first_hello,
                     {"stage Fetching tunnel...", "{running}", "stage Running", "stage Stopping...", "stopped"},
                     1,
                     1},
        SequenceCase{"TrimmedLocalHostAndEmptyHelloInterval",
                     {},
                     {{"QM_LOCAL_HOST", "\xE2\x80\x83 127.0.0.1\xC2\xA0"}, {"QM_HELLO_INTERVAL", ""}},
                     StopAt::after_first_hello,
                     {"stage Fetching tunnel...", "{running}", "stage Running", "stage Stopping...", "stopped"},
                     1,
                     1}),
    [](const auto& info) { return info.param.name; });

// The sandbox as another server: the status and renewal requests follow
// QM_BASE_URL (blanks and user information around it), the relay address
// still comes from the lookup of the service host, and the public host is
// the base URL's host.
TEST(RunBaseUrl, RequestsGoToTheBaseUrlAndItsHostIsThePublicHost)
{
    Sandbox lookup({"--relay-ip", "127.0.0.3", "--tunnel", "unused:0:1"});
    Sandbox service(tunnel_args());
    RunVariables vars(service, {{"QM_BASE_URL", " \t"
                                                "http://someone@127.0.0.1:" +
                                                    std::to_string(service.http_port()) + "/\xE3\x80\x80"}});
    RunnerUnderTest runner(lookup.endpoints());

    runner->start(TOKEN, true, vars.settings());
    const auto running =
        runner.events().wait_for([](const auto& e) { return std::holds_alternative<RunningEvent>(e); }, 10s);
    ASSERT_TRUE(running);
    EXPECT_EQ(line_of(running->event), "running 127.0.0.1 " + std::to_string(service.tunnel_port(TOKEN)) + " " +
                                           std::to_string(LOCAL_PORT) + " 127.0.0.3");
    EXPECT_TRUE(service.wait_for_event("renew", 5s));
    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(20s));

    const auto resolves = lookup.events_of("resolve");
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0]["name"], SANDBOX_SERVICE_HOST);
    EXPECT_TRUE(lookup.events_of("status").empty());
    EXPECT_TRUE(lookup.events_of("renew").empty());
    EXPECT_TRUE(service.events_of("resolve").empty());
    EXPECT_EQ(service.events_of("status").size(), 1u);
}

// ------------------------------------------------------------- HELLO interval

struct IntervalCase {
    std::string name;
    std::optional<std::string> value;
    int min_hellos;  // HELLOs the sandbox sees in the first 4 s after "Running"
    int max_hellos;
};

void PrintTo(const IntervalCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunHelloInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(RunHelloInterval, HellosInAWindow)
{
    const auto& c = GetParam();
    Sandbox sandbox(tunnel_args());
    RunVariables vars(sandbox, {{"QM_HELLO_INTERVAL", c.value}});
    RunnerUnderTest runner(sandbox.endpoints());

    runner->start(TOKEN, false, vars.settings());
    ASSERT_TRUE(runner.events().wait_for_line("stage Running", 10s));
    std::this_thread::sleep_for(4s);
    const int hellos = static_cast<int>(sandbox.events_of("hello").size());
    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(10s));

    EXPECT_GE(hellos, c.min_hellos);
    EXPECT_LE(hellos, c.max_hellos);
}

// Nominal counts in 4 s: 0.25 s -> 17, 1 s -> 5, 2.5 s -> 2, infinite -> 1.
INSTANTIATE_TEST_SUITE_P(Table, RunHelloInterval,
                         ::testing::Values(IntervalCase{"BelowTheFloor", "0.1", 10, 18},
                                           IntervalCase{"NotANumber", "nan", 10, 18},
                                           IntervalCase{"Unset", std::nullopt, 3, 6}, IntervalCase{"Empty", "", 3, 6},
                                           IntervalCase{"WithBlanksAround", " 2.5\t", 2, 2},
                                           IntervalCase{"Infinite", "inf", 1, 1}),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------ renewal

struct RenewCase {
    std::string name;
    bool auto_renew;
    int renewals;  // in the first 3 s after "Running"; the next is 60 s away
};

void PrintTo(const RenewCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunRenewal : public ::testing::TestWithParam<RenewCase> {};

TEST_P(RunRenewal, FirstRenewalRightAfterRunningOnlyWhenAsked)
{
    const auto& c = GetParam();
    Sandbox sandbox(tunnel_args());
    RunVariables vars(sandbox);
    RunnerUnderTest runner(sandbox.endpoints());

    runner->start(TOKEN, c.auto_renew, vars.settings());
    const auto running = runner.events().wait_for_line("stage Running", 10s);
    ASSERT_TRUE(running);
    if (c.auto_renew) {
        ASSERT_TRUE(sandbox.wait_for_event("renew", 3s));
        EXPECT_LT(Clock::now() - running->at, 3s);
    }
    std::this_thread::sleep_for(3s - (Clock::now() - running->at));
    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(20s));

    const auto renewals = sandbox.events_of("renew");
    ASSERT_EQ(static_cast<int>(renewals.size()), c.renewals);
    for (const auto& r : renewals) {
        EXPECT_EQ(r["token"], TOKEN);
        EXPECT_EQ(r["ok"], true);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RunRenewal, ::testing::Values(RenewCase{"On", true, 1}, RenewCase{"Off", false, 0}),
                         [](const auto& info) { return info.param.name; });

// The renewals go on for as long as the run does, one each period (the
// period made short here), and the run keeps running between them.
TEST(RunRenewalPeriod, RenewsAgainAfterEachPeriod)
{
    constexpr std::size_t RENEWALS = 4;
    Sandbox sandbox(tunnel_args());
    RunVariables vars(sandbox);
    RunTiming timing;
    timing.renew_period = 0.2;
    RunnerUnderTest runner(sandbox.endpoints(), timing);

    runner->start(TOKEN, true, vars.settings());
    ASSERT_TRUE(runner.events().wait_for_line("stage Running", 10s));
    EXPECT_TRUE(eventually([&] { return sandbox.events_of("renew").size() >= RENEWALS; }, 20s))
        << sandbox.events_of("renew").size() << " renewals";
    runner.events().take_all();
    EXPECT_TRUE(runner->is_running());
    for (const auto& line : runner.events().lines_without_hello())
        EXPECT_NE(line, "stage Stopping...") << "the run stopped by itself";
    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(20s));
}

// A failed renewal is a warning, and the run goes on: it says when the
// renewal failed, why (the service's message, or the transport's when the
// service is gone) and by when the tunnel expires; the next renewal that
// succeeds ends it. The period is made short here.
TEST(RunRenewalWarning, AFailedRenewalWarnsUntilOneSucceeds)
{
    const auto warning = [](bool holds) {
        return [holds](const StatusEvent& e) {
            const auto* w = std::get_if<WarningEvent>(&e);
            return w && w->trouble == Trouble::renewal && w->holds == holds;
        };
    };
    const std::string time = R"((\d\d:\d\d:\d\d))";
    const std::string date_time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    const std::regex failed("^Renewal failed at " + time + R"( \((.*)\); the tunnel expires by )" + date_time +
                            " unless a renewal succeeds$");
    const std::regex succeeded("^Renewal succeeded at " + time + "; the tunnel expires at " + date_time + "$");

    // The service refuses the first renewal and takes the next.
    {
        Sandbox sandbox(tunnel_args({"--renew-error", "Tunnel suspended", "--renew-failures", "1"}));
        RunVariables vars(sandbox);
        RunTiming timing;
        timing.renew_period = 0.2;
        RunnerUnderTest runner(sandbox.endpoints(), timing);
        runner->start(TOKEN, true, vars.settings());

        const auto start = runner.events().wait_for(warning(true), 10s);
        ASSERT_TRUE(start);
        const auto& w = std::get<WarningEvent>(start->event);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(w.message, m, failed)) << w.message;
        EXPECT_EQ(m[2], "Tunnel suspended");
        EXPECT_EQ(w.since, m[1]);
        const auto end = runner.events().wait_for(warning(false), 10s);
        ASSERT_TRUE(end);
        const auto& e = std::get<WarningEvent>(end->event);
        EXPECT_TRUE(std::regex_match(e.message, succeeded)) << e.message;
        EXPECT_EQ(e.since, w.since);
        EXPECT_TRUE(runner->is_running());
        runner.events().take_all();
        for (const auto& line : runner.events().lines_without_hello())
            EXPECT_NE(line, "stage Stopping...") << "the run stopped by itself";
    }

    // The service goes away after a renewal that succeeded.
    {
        auto sandbox = std::make_unique<Sandbox>(tunnel_args());
        RunVariables vars(*sandbox);
        const int http_port = sandbox->http_port();
        RunTiming timing;
        timing.renew_period = 0.2;
        RunnerUnderTest runner(sandbox->endpoints(), timing);
        runner->start(TOKEN, true, vars.settings());
        ASSERT_TRUE(sandbox->wait_for_event("renew", 10s));
        sandbox.reset();

        const auto start = runner.events().wait_for(warning(true), 10s);
        ASSERT_TRUE(start);
        const auto& w = std::get<WarningEvent>(start->event);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(w.message, m, failed)) << w.message;
        EXPECT_EQ(
            m[2].str().rfind("Could not connect to the tunnel service at 127.0.0.1:" + std::to_string(http_port), 0),
            0u)
            << m[2];
        EXPECT_TRUE(runner->is_running());
    }
}

// ------------------------------------------------------ pseudo remote session

// Descriptor limits are Linux's: Windows has none.
#ifndef _WIN32
// The descriptor table is made full so that exactly one descriptor is left
// once the status request has returned: the relay socket takes it and the
// pseudo remote's socket cannot be created. Every low descriptor is taken
// before the start, so the run's own descriptors (loop, HTTP) lie above the
// limit that is set while the status answer is held back; the one free slot
// below the limit is made only then.
TEST(RunPseudoSession, ASessionThatCannotOpenFailsTheRunAfterRunning)
{
    Sandbox sandbox(tunnel_args({"--status-delay-ms", "3000"}));
    RunVariables vars(sandbox);
    RunnerUnderTest runner(sandbox.endpoints());

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const int fds_before = count_open_fds();
    const int limit = fds_before + 64;
    ASSERT_LT(static_cast<rlim_t>(limit) + 256, original.rlim_cur);
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd >= limit) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());

    runner->start(TOKEN, true, vars.settings());
    ASSERT_TRUE(sandbox.wait_for_event("status", 10s));
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ::close(fillers.back());
    fillers.pop_back();

    const auto stopped = runner.events().wait_for_stopped(20s);
    ::setrlimit(RLIMIT_NOFILE, &original);
    for (int fd : fillers)
        ::close(fd);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(runner->wait_for_worker(10.0));

    EXPECT_EQ(runner.events().lines_without_hello(),
              (std::vector<std::string>{"stage Fetching tunnel...", running_line(sandbox),
                                        "error Could not open the local socket of the tunnel: Too many open files",
                                        "stopped"}));
    EXPECT_TRUE(sandbox.events_of("hello").empty());
    EXPECT_TRUE(sandbox.events_of("renew").empty());
    // The relay socket went with the run.
    EXPECT_EQ(count_open_fds(), fds_before);
}
#endif

// ------------------------------------------------------- stop at an event

// A run driven on the test's own loop, stopped the way the runner stops it
// (the flag, then the run's cancellation on the loop), at the moment the run
// pushes an event. The HELLO interval is infinite and the relay never
// answers, so only the stop itself can end the run.
enum class StopHow {
    now,                   // flag set at once, cancellation queued on the loop
    two_loop_turns_later,  // both from a call queued by a call queued on the loop
};

struct StopAtEventCase {
    std::string name;
    std::string at;  // the event's line
    StopHow how;
    std::vector<std::string> expected;  // "{running}" as above
    int status_requests;
    int hellos;
};

void PrintTo(const StopAtEventCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunStopAtEvent : public ::testing::TestWithParam<StopAtEventCase> {};

TEST_P(RunStopAtEvent, EndsPromptlyWithTheseEvents)
{
    const auto& c = GetParam();
    Sandbox sandbox(tunnel_args());
    RunVariables vars(sandbox, {{"QM_HELLO_INTERVAL", "inf"}});

    const std::string at = c.at == "{running}" ? running_line(sandbox) : c.at;

    asio::io_context io;
    Task main;
    auto stop = std::make_shared<StopFlag>();
    const auto cancel_run = [&main] {
        if (!main.done())
            main.cancel();
    };
    std::vector<std::string> lines;
    RunHost host;
    host.stop = stop;
    host.endpoints = sandbox.endpoints();
    host.settings = vars.settings();
    host.push = [&](StatusEvent event) {
        lines.push_back(line_of(event));
        if (lines.back() != at)
            return;
        if (c.how == StopHow::now) {
            stop->set();
            asio::post(io, cancel_run);
        } else {
            asio::post(io, [&io, stop, cancel_run] {
                asio::post(io, [stop, cancel_run] {
                    stop->set();
                    cancel_run();
                });
            });
        }
    };
    auto run = std::make_unique<TunnelRun>(io.get_executor(), std::move(host));

    main = Task::spawn(io.get_executor(), run->_run(TOKEN));
    const auto deadline = Clock::now() + 3s;
    while (!main.done() && Clock::now() < deadline)
        io.run_one_for(10ms);
    const bool ended = main.done();
    run->close();
    io.restart();
    io.run_for(1s);  // the cancelled tasks finish
    run.reset();

    ASSERT_TRUE(ended);
    EXPECT_EQ(main.end(), TaskEnd::normal);
    std::vector<std::string> expected = c.expected;
    for (auto& line : expected)
        if (line == "{running}")
            line = running_line(sandbox);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(static_cast<int>(sandbox.events_of("status").size()), c.status_requests);
    if (c.hellos > 0)
        EXPECT_TRUE(sandbox.wait_for_event("hello", 2s));
    else
        std::this_thread::sleep_for(200ms);  // a HELLO sent would have arrived
    EXPECT_EQ(static_cast<int>(sandbox.events_of("hello").size()), c.hellos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunStopAtEvent,
    ::testing::Values(
        // The status request is not made: the stop came before it.
        StopAtEventCase{"BeforeTheStatusRequest",
                        "stage Fetching tunnel...",
                        StopHow::now,
                        {"stage Fetching tunnel...", "stage Stopping..."},
                        0,
                        0},
        // The start-up is done; the cancellation reaches the tasks before
        // their first step.
        StopAtEventCase{"AfterTheStartUpBeforeTheTasks",
                        "{running}",
                        StopHow::now,
                        {"stage Fetching tunnel...", "{running}", "stage Running", "stage Stopping..."},
                        1,
                        0},
        // Two loop turns after "Running" the tasks have taken their first
        // step (one HELLO went out) and the renewal task, Auto Renew being
        // off, has ended normally: the run's wait has been woken by that end
        // but has not yet looked again when the cancellation comes.
        StopAtEventCase{"InTheTurnTheRenewalTaskEnds",
                        "stage Running",
                        StopHow::two_loop_turns_later,
                        {"stage Fetching tunnel...", "{running}", "stage Running", "hello", "stage Stopping..."},
                        1,
                        1}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------- whole chain

TEST(RunChain, RemotePeersReachTheLocalServiceEachFromItsOwnPort)
{
    EchoService echo;
    Sandbox sandbox(tunnel_args({}, echo.port()));
    RunVariables vars(sandbox);
    RunnerUnderTest runner(sandbox.endpoints());

    runner->start(TOKEN, false, vars.settings());
    ASSERT_TRUE(runner.events().wait_for_line("stage Running", 10s));
    ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));  // the relay knows the client now
    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));

    UdpPeer alice;
    UdpPeer bob;
    const struct {
        const UdpPeer& peer;
        std::string payload;
    } exchanges[] = {{alice, "ping from alice"}, {bob, "ping from bob"}, {alice, "alice again"}};
    for (const auto& x : exchanges) {
        x.peer.send_to(x.payload, public_port);
        const auto answer = x.peer.receive(5s);
        ASSERT_TRUE(answer) << x.payload;
        EXPECT_EQ(answer->data, x.payload);
        EXPECT_EQ(answer->from_port, public_port);
    }

    const auto seen = echo.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].data, "ping from alice");
    EXPECT_EQ(seen[1].data, "ping from bob");
    EXPECT_NE(seen[0].from_port, seen[1].from_port);  // one local socket per remote
    EXPECT_EQ(seen[2].from_port, seen[0].from_port);  // and the same one again
    const std::set<std::uint16_t> not_local{alice.port(), bob.port(), public_port};
    EXPECT_FALSE(not_local.count(seen[0].from_port));
    EXPECT_FALSE(not_local.count(seen[1].from_port));

    // The run's figures: three datagrams each way, a session for each peer
    // besides the pseudo remote's; they stay readable once the run ended.
    std::size_t payload_bytes = 0;
    for (const auto& x : exchanges)
        payload_bytes += x.payload.size();
    TrafficFigures expected;
    expected.to_local_datagrams = expected.to_relay_datagrams = 3;
    expected.to_local_bytes = expected.to_relay_bytes = payload_bytes;
    expected.sessions_open = 3;
    // Opened: the peers' alone, like the open peers.
    expected.sessions_opened = expected.peers_open = 2;
    // Whichever backend this machine gives the run (io_uring where it can).
    expected.backend = runner->figures().backend;
    ASSERT_TRUE(expected.backend);
    // And whatever the kernel takes of the relay socket's offloads.
    expected.udp_offload = runner->figures().udp_offload;
    EXPECT_TRUE(eventually([&] { return runner->figures() == expected; }, 2s));
    EXPECT_EQ(runner->figures().to_relay_datagrams, 3u);

    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(10s));
    expected.sessions_open = expected.peers_open = 0;
    EXPECT_EQ(runner->figures(), expected);

    // The run's stages in their order; between them each peer opened as it
    // first sent, at the address the service saw, and closed with the run.
    std::vector<std::string> stages;
    std::vector<std::string> peers;
    for (const auto& line : runner.events().lines_without_hello()) {
        if (line.rfind("peer_", 0) != 0)
            stages.push_back(line);
        else if (line.rfind("peer_figures", 0) != 0)
            peers.push_back(line);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"stage Fetching tunnel...", running_line(sandbox, echo.port()),
                                                "stage Running", "stage Stopping...", "stopped"}));
    // Both peers send from 127.0.0.1: the service sees them both from that
    // address's own source address in 127.0.0.0/8, each from its own port.
    // (wine sends from, and names, 127.0.0.1 whatever loopback address a
    // socket is bound to).
    const std::uint32_t loopback = asio::ip::address_v4::loopback().to_uint();
    const std::string seen_at = qm::test::running_under_wine()
                                    ? std::string("127.0.0.1")
                                    : asio::ip::address_v4(preferred_peer_source(loopback, loopback)).to_string();
    const auto peer = [&](const UdpPeer& remote, std::uint16_t seen_port) {
        return "127.0.0.1:" + std::to_string(remote.port()) + " " + seen_at + ":" + std::to_string(seen_port);
    };
    const std::string a = peer(alice, seen[0].from_port);
    const std::string b = peer(bob, seen[1].from_port);
    ASSERT_EQ(peers.size(), 4u) << ::testing::PrintToString(peers);
    EXPECT_EQ(peers[0], "peer_opened " + a);
    EXPECT_EQ(peers[1], "peer_opened " + b);
    EXPECT_EQ(std::set<std::string>(peers.begin() + 2, peers.end()),
              (std::set<std::string>{"peer_closed " + a + " run ended", "peer_closed " + b + " run ended"}));
}

}  // namespace
