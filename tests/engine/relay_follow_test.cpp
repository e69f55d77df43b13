// The relay followed while a run goes on, against the real qm-sandbox on
// loopback: looked up again on its answer's TTL (kept within its bounds),
// moved to without dropping a session, and a warning while it refuses the
// HELLOs. Each run on both backends.

#include "tests/engine/run_test_support.hpp"

#include "engine/run/relay_follow.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qm;
using namespace qm::test;

namespace {

const std::string TOKEN = "tok-follow";

// The sandbox's relay is on `ip` once this returns; its old address refuses.
void move_sandbox_relay(const Sandbox& sandbox, const std::string& ip)
{
    httplib::Client client("127.0.0.1", sandbox.http_port());
    const auto res = client.Post("/debug/move-relay?ip=" + ip);
    ASSERT_TRUE(res) << "the sandbox did not answer";
    ASSERT_EQ(res->status, 200) << res->body;
}

// Whether a HELLO has reached the sandbox's relay on `ip`.
bool hello_reached(const Sandbox& sandbox, const std::string& ip)
{
    for (const auto& hello : sandbox.events_of("hello"))
        if (hello.value("relay", "") == ip)
            return true;
    return false;
}

TEST(RelayLookupPeriod, TheTtlWithinItsBounds)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::optional<double> ttl;
        double shortest;
        double period;
    } cases[] = {
        {std::nullopt, 30, 300},  // no TTL: five minutes
        {0, 30, 30},
        {29.5, 30, 30},
        {30, 30, 30},
        {45, 30, 45},
        {600, 30, 600},
        {601, 30, 600},
        {86400, 30, 600},
        {inf, 30, 300},  // not a number of seconds: as none
        {std::nan(""), 30, 300},
        // A shorter floor (tests) moves only the lower bound.
        {0, 0.2, 0.2},
        {std::nullopt, 0.2, 300},
        {5, 0.2, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay_lookup_period(c.ttl, c.shortest, RELAY_LOOKUP_LONGEST_SEC), c.period)
            << (c.ttl ? std::to_string(*c.ttl) : "none") << " within " << c.shortest;
}

class RelayFollow : public ::testing::TestWithParam<const char*> {
protected:
    // Starts the run on the backend of the test; false (the test skipped)
    // when this machine cannot give it.
    bool start_running(RunnerUnderTest& runner, const Sandbox& sandbox)
    {
        RunVariables vars(sandbox, {{"QM_DATA_PATH", GetParam()}, {"QM_HELLO_INTERVAL", "0.25"}});
        runner->start(TOKEN, false, vars.settings());
        const auto up = runner.events().wait_for(
            [](const StatusEvent& e) {
                return std::holds_alternative<ErrorEvent>(e) ||
                       (std::holds_alternative<StageEvent>(e) && std::get<StageEvent>(e).stage == Stage::running);
            },
            10s);
        if (!up)
            ADD_FAILURE() << "the run did not reach Running";
        return up && !std::holds_alternative<ErrorEvent>(up->event);
    }
};

TEST_P(RelayFollow, AMovedRelayKeepsTheSessionsAndGetsTheHellos)
{
    EchoService echo;
    Sandbox sandbox({"--tunnel", TOKEN + ":0:" + std::to_string(echo.port()), "--doh-ttl", "0"});
    RunTiming timing;
    timing.relay_lookup_shortest = 0.2;  // the TTL of 0 within a test's bounds
    RunnerUnderTest runner(sandbox.endpoints(), timing);
    if (!start_running(runner, sandbox))
        GTEST_SKIP() << GetParam() << " cannot be had here";
    ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));
    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));

    UdpPeer alice;
    alice.send_to("before the move", public_port);
    const auto before = alice.receive(5s);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->data, "before the move");

    move_sandbox_relay(sandbox, "127.0.0.2");
    ASSERT_TRUE(runner.events().wait_for_line("relay_moved 127.0.0.1 127.0.0.2", 10s));
    EXPECT_TRUE(eventually([&] { return hello_reached(sandbox, "127.0.0.2"); }, 5s));

    // The peer reaches the tunnel at the relay's new address, and the local
    // server sees it from the same session socket as before.
    constexpr std::uint32_t new_relay = 0x7f000002;
    alice.send_to("after the move", public_port, new_relay);
    const auto after = alice.receive(5s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->data, "after the move");
    EXPECT_EQ(after->from_ip, new_relay);
    const auto seen = echo.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].from_port, seen[0].from_port);

    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(10s));
    // One session for the peer, open from its first datagram to the end.
    const std::string remote = "127.0.0.1:" + std::to_string(alice.port()) + " ";
    std::vector<std::string> peers;
    for (const auto& line : runner.events().lines_without_hello())
        if (line.rfind("peer_opened", 0) == 0 || line.rfind("peer_closed", 0) == 0)
            peers.push_back(line);
    ASSERT_EQ(peers.size(), 2u) << ::testing::PrintToString(peers);
    EXPECT_EQ(peers[0].rfind("peer_opened " + remote, 0), 0u) << peers[0];
    EXPECT_EQ(peers[1].rfind("peer_closed " + remote, 0), 0u) << peers[1];
    EXPECT_TRUE(peers[1].ends_with(" run ended")) << peers[1];
}

#ifndef _WIN32
// Windows keeps a relay's refusals unreported (see socket_error.hpp).
TEST_P(RelayFollow, ARefusingRelayIsAWarningUntilItAnswersAgain)
{
    // The lookup keeps naming the first address wherever the relay goes.
    Sandbox sandbox({"--tunnel", TOKEN + ":0:40998", "--doh-answer", "127.0.0.1", "--doh-ttl", "0"});
    RunTiming timing;
    timing.relay_lookup_shortest = 0.2;
    RunnerUnderTest runner(sandbox.endpoints(), timing);
    if (!start_running(runner, sandbox))
        GTEST_SKIP() << GetParam() << " cannot be had here";
    ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));

    const std::string refused =
        "Relay 127.0.0.1:" + std::to_string(sandbox.tunnel_port(TOKEN)) + " refuses the HELLOs (port unreachable)";
    move_sandbox_relay(sandbox, "127.0.0.2");
    ASSERT_TRUE(runner.events().wait_for_line("warning relay " + refused, 10s));
    move_sandbox_relay(sandbox, "127.0.0.1");
    const std::string taken =
        "Relay 127.0.0.1:" + std::to_string(sandbox.tunnel_port(TOKEN)) + " takes the HELLOs again";
    ASSERT_TRUE(runner.events().wait_for_line("warning relay ended " + taken, 10s));
    EXPECT_TRUE(eventually([&] { return hello_reached(sandbox, "127.0.0.1"); }, 5s));

    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(10s));
    // Said once as it began and once as it ended; the relay never moved.
    std::vector<std::string> relay_lines;
    for (const auto& line : runner.events().lines_without_hello())
        if (line.rfind("warning relay", 0) == 0 || line.rfind("relay_moved", 0) == 0)
            relay_lines.push_back(line);
    EXPECT_EQ(relay_lines, (std::vector<std::string>{"warning relay " + refused, "warning relay ended " + taken}));
}
#endif

// A lookup that fails keeps the relay the tunnel has, and says so until a
// lookup answers again.
TEST(RelayLookupAgain, AFailedLookupIsAWarningUntilOneAnswers)
{
    Sandbox sandbox({"--tunnel", TOKEN + ":0:40997", "--doh-ttl", "0"});
    RunVariables vars(sandbox, {{"QM_HELLO_INTERVAL", "0.25"}});
    RunTiming timing;
    timing.relay_lookup_shortest = 0.2;
    RunnerUnderTest runner(sandbox.endpoints(), timing);
    runner->start(TOKEN, false, vars.settings());
    ASSERT_TRUE(runner.events().wait_for_line("stage Running", 10s));

    httplib::Client client("127.0.0.1", sandbox.http_port());
    const auto failing = client.Post("/debug/doh?fail=1");
    ASSERT_TRUE(failing && failing->status == 200);
    const auto warning = runner.events().wait_for(
        [](const StatusEvent& e) {
            const auto* w = std::get_if<WarningEvent>(&e);
            return w && w->trouble == Trouble::relay && w->holds;
        },
        10s);
    ASSERT_TRUE(warning);
    const std::string message = std::get<WarningEvent>(warning->event).message;
    EXPECT_EQ(message.rfind("Relay lookup failed (", 0), 0u) << message;
    EXPECT_NE(message.find(SANDBOX_SERVICE_HOST), std::string::npos) << message;  // the lookup's own reason
    EXPECT_TRUE(message.ends_with("); the tunnel stays at 127.0.0.1")) << message;

    const auto answering = client.Post("/debug/doh?fail=0");
    ASSERT_TRUE(answering && answering->status == 200);
    EXPECT_TRUE(runner.events().wait_for_line(
        "warning relay ended Relay lookup answers again; the tunnel is at 127.0.0.1", 10s));
    runner->stop();
    ASSERT_TRUE(runner.events().wait_for_stopped(10s));
    for (const auto& line : runner.events().lines_without_hello())
        EXPECT_EQ(line.rfind("relay_moved", 0), std::string::npos) << "the relay never moved";
}

INSTANTIATE_TEST_SUITE_P(Backends, RelayFollow, ::testing::Values("epoll", "io_uring"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
