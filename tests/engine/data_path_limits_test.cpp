// The data path at its limits, against real sockets on loopback: a lowered
// descriptor limit under a flood of new remotes, datagrams on a session
// socket from senders other than the local service, and a local service
// given by name. A test socket plays the relay, another the local service.

#include "engine/data_path/data_path.hpp"
#include "tests/engine/data_path_harness.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "tests/common/under_wine.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::udp;
using namespace qm::data_path_test;

namespace {

class DataPathLimitsTest : public UnderEachWaits, public Harness {};

#ifdef _WIN32
// The handles this process holds now (Windows has no descriptor numbers nor
// a limit on them).
std::size_t open_descriptors()
{
    DWORD handles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
    return handles;
}
#else
// The descriptors this process holds now with a number below `below` (not
// counting the one that lists them). The limit bounds descriptor numbers, so
// one inherited above a lowered limit takes no room under it.
std::size_t open_descriptors(std::size_t below = SIZE_MAX)
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        if (std::stoull(entry.path().filename().string()) < below)
            ++n;
    return n - 1;
}

#endif

// Descriptor limits are Linux's: Windows has none, and only the session cap
// bounds the table there.
#ifndef _WIN32
// Lowers the soft descriptor limit for the test and puts it back after,
// whatever the test did.
class LoweredLimit {
public:
    explicit LoweredLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

#endif

}  // namespace

#ifndef _WIN32
// A flood of new remotes (each from an address of its own) under a tight
// limit never eats into the descriptor reserve: the table stops at its cap,
// well below the limit, and from then on each newcomer takes the place of the
// least recently active session. Every datagram of the flood is delivered
// and every eviction counted, and the tunnel itself (a session that stays
// active, the HELLOs, a socket it may need for a renewal) goes on.
TEST_P(DataPathLimitsTest, FloodOfNewRemotesStaysClearOfTheDescriptorReserve)
{
    constexpr std::size_t RESERVE = DEFAULT_DESCRIPTOR_RESERVE;
    constexpr std::size_t ROOM = 100;  // sessions the limit leaves beyond the reserve, about
    constexpr std::uint32_t FLOOD = 2000;
    // Room for the test's own descriptors, the data path and ROOM sessions
    // above the reserve. The limit is in force when the data path is created.
    const rlim_t limit = open_descriptors() + 16 + RESERVE + ROOM;
    LoweredLimit lowered(limit);
    ASSERT_TRUE(lowered.ok());
    start({.hello_interval = 0.25});

    down(v2(R1, "before"));
    auto r1 = service_.receive();
    ASSERT_TRUE(r1);
    ASSERT_EQ(r1->data, "before");
    ASSERT_EQ(sessions(), 2u);
    const std::size_t cap = on_loop([this] { return path_->session_cap(); });
    EXPECT_LT(cap, limit - RESERVE) << "well below the descriptor budget";
    ASSERT_TRUE(eventually([&] { return figures().to_local_datagrams == 1; }));  // counted after the send

    // The flood, in bursts that the relay socket's buffer holds whole: each
    // burst is taken in before the next goes out, so every datagram is
    // either delivered or counted as dropped, none is lost in the kernel.
    // R1 stays active between the bursts.
    const TrafficFigures before = figures();
    constexpr std::uint32_t BURST = 50;
    std::uint32_t keep_alive = 0;
    for (std::uint32_t sent = 0; sent < FLOOD;) {
        for (std::uint32_t i = 0; i < BURST; ++i, ++sent) {
            const Remote remote{{198, 18, static_cast<std::uint8_t>(sent >> 8), static_cast<std::uint8_t>(sent)},
                                static_cast<std::uint16_t>(10000 + sent)};
            down(v2(remote, "flood"));
        }
        down(v2(R1, "keep"));
        ++keep_alive;
        ASSERT_TRUE(eventually([&] {
            const auto now = figures();
            return (now.to_local_datagrams - before.to_local_datagrams) +
                       (now.dropped_no_session - before.dropped_no_session) ==
                   sent + keep_alive;
        })) << "after " << sent << " datagrams";
        EXPECT_LE(sessions(), cap);
    }

    const TrafficFigures after = figures();
    const std::size_t total = sessions();
    const std::size_t free_now = limit - open_descriptors(limit);
    EXPECT_EQ(total, cap);
    EXPECT_GE(free_now, RESERVE) << "the reserve stays free";
    EXPECT_EQ(after.dropped_no_session - before.dropped_no_session, 0u) << "newcomers are admitted";
    EXPECT_EQ(after.to_local_datagrams - before.to_local_datagrams, FLOOD + keep_alive);
    // The pseudo remote's and R1's sessions were there; the flood took the
    // rest, then each of its later sessions took the place of another.
    EXPECT_EQ(after.sessions_evicted - before.sessions_evicted, FLOOD - (cap - 2));
    EXPECT_EQ(after.sessions_open, total);

    // The existing session still carries traffic both ways.
    down(v2(R1, "after"));
    auto again = service_.receive_if([](const Received& r) { return r.data == "after"; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from, r1->from);
    service_.send("answer", again->from);
    EXPECT_EQ(relay_.next_frame(), up_v2(token_, R1, "answer"));

    // HELLOs go on.
    EXPECT_TRUE(relay_.receive_if([](const Received& r) { return r.data == "QMHELLO|tok"; }));

    // What a renewal would need: a socket of its own.
    const int fresh = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(fresh, -1) << "the reserve is there for the tunnel's own needs";
    if (fresh != -1)
        ::close(fresh);
}

#endif

// The local service is the only sender a session socket listens to: what
// anyone else sends there never goes upstream as if the service had said it.
TEST_P(DataPathLimitsTest, SessionSocketTakesOnlyTheLocalService)
{
    if (qm::test::running_under_wine())
        GTEST_SKIP() << "wine sends from 127.0.0.1 what a socket bound to 127.0.0.2 sends";
    start();
    down(v2(R1, "ping"));
    auto ping = service_.receive();
    ASSERT_TRUE(ping);
    const udp::endpoint session = session_endpoint(R1);
    ASSERT_EQ(ping->from.port(), session.port());

    // Another port on the service's address, and the service's port on
    // another address.
    Peer other_port(LOOPBACK);
    Peer other_host(asio::ip::make_address_v4("127.0.0.2"), service_.port());
    const TrafficFigures before = figures();
    other_port.send("forged 1", session);
    other_host.send("forged 2", session);
    service_.send("pong", ping->from);

    EXPECT_EQ(relay_.next_frame(), up_v2(token_, R1, "pong"));
    const auto more = relay_.receive_frame(300ms);
    EXPECT_FALSE(more) << more->data;
    const TrafficFigures after = figures();
    EXPECT_EQ(after.to_relay_datagrams - before.to_relay_datagrams, 1u);
    // A connected socket has the system drop them before the path sees them;
    // those the path sees it counts.
    EXPECT_LE(after.dropped_foreign - before.dropped_foreign, 2u);
}

// A local host that does not resolve leaves the sessions without a service
// to listen to: nothing that reaches their sockets goes upstream, whoever
// sends it, and each such datagram is counted.
TEST_P(DataPathLimitsTest, SessionOfAnUnresolvedHostPassesNothing)
{
    start({.local_host = "no-such-host.invalid", .hello_interval = 0.25});
    down(v2(R1, "nowhere"));
    ASSERT_TRUE(eventually([&] { return sessions() == 2; }));

    Peer stranger(LOOPBACK);
    Peer other_host(asio::ip::make_address_v4("127.0.0.2"));
    const TrafficFigures before = figures();
    std::uint64_t sent = 0;
    for (const Remote& remote : {R1, pseudo_remote}) {
        const udp::endpoint session = session_endpoint(remote);
        service_.send("as the service", session);  // the service's port, but it was never resolved
        stranger.send("stranger", session);
        other_host.send("other host", session);
        sent += 3;
    }
    EXPECT_TRUE(eventually([&] { return figures().dropped_foreign - before.dropped_foreign == sent; }))
        << figures().dropped_foreign - before.dropped_foreign << " of " << sent;
    const auto up = relay_.receive_frame(300ms);
    EXPECT_FALSE(up) << up->data;
    EXPECT_EQ(figures().to_relay_datagrams, before.to_relay_datagrams);
    // The loop goes on meanwhile.
    EXPECT_TRUE(relay_.receive_if([](const Received& r) { return r.data == "QMHELLO|tok"; }));
}

// A local host given by name: the first datagrams reach the service once
// the name is resolved, the service's answers go upstream, and the loop
// keeps sending HELLOs and serving other remotes meanwhile. The first
// datagrams are waiting before the loop's first turn, so that they come
// before any lookup can have given its result.
TEST_P(DataPathLimitsTest, LocalHostByNameReachesTheService)
{
    start({.local_host = "localhost",
           .hello_interval = 0.25,
           .waiting = {v2(R1, "first"), v2(R2, "second"), "QMD|pseudo"}});
    std::map<std::string, udp::endpoint> from;
    for (int i = 0; i < 3; ++i) {
        auto r = service_.receive(5000ms);
        ASSERT_TRUE(r) << "datagram " << i;
        from[r->data] = r->from;
    }
    ASSERT_EQ(from.size(), 3u);
    EXPECT_EQ(from["first"].port(), session_endpoint(R1).port());
    EXPECT_EQ(from["second"].port(), session_endpoint(R2).port());
    EXPECT_NE(from["first"], from["second"]);

    // The resolved address is the service's: its answers pass the filter.
    service_.send("back to 2", from["second"]);
    EXPECT_EQ(relay_.next_frame(), up_v2(token_, R2, "back to 2"));
    service_.send("back to 1", from["first"]);
    EXPECT_EQ(relay_.next_frame(), up_v2(token_, R1, "back to 1"));

    // A remote that comes later is served at once from the known result.
    const Remote late{{198, 51, 100, 3}, 40003};
    down(v2(late, "later"));
    auto r = service_.receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, "later");

    // HELLOs went on the whole time: a fresh one arrives within a few intervals.
    int hellos = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until)
        if (auto h = relay_.receive(100ms); h && h->data == "QMHELLO|tok")
            ++hellos;
    EXPECT_GE(hellos, 2);
}

// One address that opens sessions from many ports fills the table up to its
// cap and from then on only recycles its own sessions: a peer of another
// address that was there before keeps its session and its echo throughout,
// and a newcomer of another address is admitted and answered during the
// flood. The table never holds more than its cap, nor the process more
// descriptors for it.
TEST_P(DataPathLimitsTest, FloodFromOneAddressRecyclesOnlyItsOwnSessions)
{
    constexpr std::size_t CAP = 50;
    constexpr std::uint32_t FLOOD = 400;
    constexpr std::uint32_t BURST = 40;
    start({.max_sessions = CAP});
    ASSERT_EQ(on_loop([this] { return path_->session_cap(); }), CAP);

    const Remote established{{127, 0, 0, 2}, 41000};
    const Remote newcomer{{127, 0, 0, 3}, 42000};
    const std::array<std::uint8_t, 4> flooder{127, 0, 0, 9};
    down(v2(established, "hello"));
    const auto first = service_.receive_if([](const Received& r) { return r.data == "hello"; });
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return figures().to_local_datagrams == 1; }));  // counted after the send
    const std::size_t fds_before = open_descriptors();
    const TrafficFigures before = figures();

    // The established peer's echo: through the service and back upstream
    // from the same session socket as before the flood.
    auto echo = [&](const Remote& remote, const std::string& text) {
        down(v2(remote, text));
        const auto r = service_.receive_if([&](const Received& got) { return got.data == text; });
        if (!r)
            return std::optional<udp::endpoint>();
        service_.send(text, r->from);
        if (!relay_.receive_if([&](const Received& up) { return up.data == up_v2(token_, remote, text); }))
            return std::optional<udp::endpoint>();
        return std::optional<udp::endpoint>(r->from);
    };

    std::uint32_t sent = 0;
    std::uint32_t others = 0;  // the two peers' datagrams meanwhile
    for (int round = 0; sent < FLOOD; ++round) {
        for (std::uint32_t i = 0; i < BURST; ++i, ++sent)
            down(v2(Remote{flooder, static_cast<std::uint16_t>(10000 + sent)}, "flood"));
        const auto from = echo(established, "echo " + std::to_string(round));
        ++others;
        ASSERT_TRUE(from) << "round " << round;
        EXPECT_EQ(*from, first->from) << "round " << round;
        if (round == 4) {
            EXPECT_TRUE(echo(newcomer, "new")) << "a newcomer of another address is answered during the flood";
            ++others;
        }
        EXPECT_LE(sessions(), CAP) << "round " << round;
    }
    ASSERT_TRUE(eventually([&] {
        return figures().to_local_datagrams - before.to_local_datagrams == std::uint64_t(sent) + others;
    })) << figures().to_local_datagrams - before.to_local_datagrams
        << " of " << sent + others << ", dropped " << figures().dropped() - before.dropped();

    const TrafficFigures after = figures();
    EXPECT_EQ(sessions(), CAP);
    EXPECT_TRUE(has_session(established));
    EXPECT_TRUE(has_session(newcomer));
    EXPECT_TRUE(has_session(pseudo_remote));
    EXPECT_LE(open_descriptors(), fds_before + CAP);
    // The pseudo remote's and the established peer's sessions were there;
    // the flood filled the rest, then every later session (the newcomer's
    // too) took the place of one of the flood's.
    EXPECT_EQ(after.sessions_evicted - before.sessions_evicted, FLOOD - (CAP - 2) + 1);
    EXPECT_EQ(after.dropped() - before.dropped(), 0u) << "an eviction is not a drop";
    std::uint32_t flooder_ip = 0;
    std::memcpy(&flooder_ip, flooder.data(), sizeof flooder_ip);
    EXPECT_EQ(after.evicted_ip, flooder_ip);
    EXPECT_EQ(after.evicted_ip_held, CAP - 3);
    EXPECT_EQ(after.sessions_open, CAP);

    // After the flood: the established peer still has its echo.
    const auto last = echo(established, "after");
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, first->from);
}

// Who gives way when the table is full: the address that holds the most
// sessions, with its least recently active one; among addresses that hold
// equally many, the one whose least recent session is the oldest. An
// address never pushes out one that holds fewer than it does.
TEST_P(DataPathLimitsTest, FullTableEvictsFromTheAddressThatHoldsTheMost)
{
    start({.max_sessions = 6});
    const std::map<std::string, Remote> remotes = {
        {"A1", {{127, 0, 0, 5}, 1}}, {"A2", {{127, 0, 0, 5}, 2}}, {"A3", {{127, 0, 0, 5}, 3}},
        {"A4", {{127, 0, 0, 5}, 4}}, {"B1", {{127, 0, 0, 6}, 1}}, {"B2", {{127, 0, 0, 6}, 2}},
        {"B3", {{127, 0, 0, 6}, 3}}, {"C1", {{127, 0, 0, 7}, 1}},
    };
    const struct {
        const char* arrives;
        const char* gone;  // the session evicted for it, if any
    } steps[] = {
        {"A1", nullptr}, {"A2", nullptr}, {"A3", nullptr},
        {"B1", nullptr}, {"B2", nullptr},  // full: 6 with the pseudo remote's
        {"A1", nullptr},                   // active again: A2 is now A's least recent
        {"B3", "A2"},                      // A holds 3, B 2: A gives way, not B
        {"C1", "B1"},                      // B holds 3 now
        {"A4", "A3"},                      // A and B hold 2 each; A's least recent (A3) is older than B's (B2)
        {"B1", "B2"},                      // A and B hold 2 each; B's least recent (B2) is older than A's (A1)
    };
    std::set<std::string> present;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.arrives) + " arrives");
        const std::string text = std::string("from ") + step.arrives;
        down(v2(remotes.at(step.arrives), text));
        ASSERT_TRUE(service_.receive_if([&](const Received& r) { return r.data == text; }));
        present.insert(step.arrives);
        if (step.gone)
            present.erase(step.gone);
        for (const auto& [name, remote] : remotes)
            EXPECT_EQ(has_session(remote), present.count(name) == 1) << name;
        EXPECT_TRUE(has_session(pseudo_remote));
    }
    EXPECT_EQ(figures().sessions_evicted, 4u);
    EXPECT_EQ(figures().dropped(), 0u);
}

// A local host name that does not resolve is a warning naming the host and
// the resolver's error, said once while it holds; it ends when the name
// resolves (on the next try), and the datagrams from then on reach the
// service.
TEST_P(DataPathLimitsTest, AnUnresolvedLocalHostWarnsUntilItResolves)
{
    auto failures = std::make_shared<std::atomic<int>>(2);
    start({.local_host = "the-service",
           .resolve_local = [failures, port = service_.port()](const std::string&, std::uint16_t) {
               LocalAnswer answer;
               if (failures->fetch_sub(1) > 0)
                   answer.error = "Temporary failure in name resolution";
               else
                   answer.endpoint = udp::endpoint(LOOPBACK, port);
               return answer;
           }});
    std::vector<WarningEvent> warnings;
    const auto take_warnings = [&] {
        for (const StatusEvent& e : drain_events())
            if (const auto* w = std::get_if<WarningEvent>(&e))
                warnings.push_back(*w);
        return warnings.size() >= 2;
    };
    ASSERT_TRUE(eventually(take_warnings, 10s)) << warnings.size() << " warnings";
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].trouble, Trouble::local_host);
    EXPECT_TRUE(warnings[0].holds);
    EXPECT_EQ(warnings[0].message, "Local host the-service does not resolve: Temporary failure in name resolution");
    EXPECT_TRUE(std::regex_match(warnings[0].since, std::regex(R"(\d\d:\d\d:\d\d)"))) << warnings[0].since;
    EXPECT_EQ(warnings[1], (WarningEvent{Trouble::local_host, false,
                                         "Local host the-service resolves again, to 127.0.0.1", warnings[0].since}));

    std::optional<Received> served;
    for (int i = 0; i < 50 && !served; ++i) {
        down(v2(R1, "served"));
        served = service_.receive_if([](const Received& r) { return r.data == "served"; }, 200ms);
    }
    EXPECT_TRUE(served);
}

// A local host given as a name is looked up again every refresh period; when
// it comes to mean another address, the sessions follow it: the datagrams of
// an open session go to the new address, and its answers go upstream.
TEST_P(DataPathLimitsTest, SessionsFollowTheLocalHostToItsNewAddress)
{
    Peer moved(LOOPBACK);
    auto answer = std::make_shared<std::atomic<std::uint16_t>>(service_.port());
    start({.local_host = "the-service",
           .resolve_local = [answer](const std::string&,
                                     std::uint16_t) { return std::optional(udp::endpoint(LOOPBACK, answer->load())); },
           .local_lookup_refresh = 0.05});
    std::optional<Received> first;
    for (int i = 0; i < 50 && !first; ++i) {
        down(v2(R1, "first"));
        first = service_.receive_if([](const Received& r) { return r.data == "first"; }, 200ms);
    }
    ASSERT_TRUE(first);

    answer->store(moved.port());
    std::optional<Received> second;
    for (int i = 0; i < 50 && !second; ++i) {
        down(v2(R1, "second"));
        second = moved.receive_if([](const Received& r) { return r.data == "second"; }, 200ms);
    }
    ASSERT_TRUE(second) << "the session stays with the old address";
    EXPECT_EQ(second->from, first->from) << "the same session";
    moved.send("answer", second->from);
    const auto frame = relay_.receive_if([](const Received& r) { return r.data.ends_with("answer"); });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, up_v2(token_, R1, "answer"));
}

// Every datagram on a session socket is checked against the local service's
// address, also those that came before the socket was connected to it: here
// the local host is a name, the session opens before its lookup is done, and
// a stranger's datagrams wait on the socket; the reader takes them in several
// turns, and the connect comes between two of them.
TEST_P(DataPathLimitsTest, DatagramsQueuedBeforeTheConnectAreNotTakenForTheService)
{
    constexpr int FORGED = 200;
    Peer stranger(LOOPBACK);
    // The local host's name resolves only once the stranger's datagrams are
    // queued on the session's socket, which therefore opens unconnected. The
    // result comes while most of them still wait there (a reader takes a
    // bounded number before it gives the loop back), so they are read after
    // the connect that the result brings. With the shared source the session
    // keeps that socket once the name resolves (a remote IP's own source
    // would give it a fresh socket then, and the queued datagrams would go
    // with the old one).
    auto queued = std::make_shared<std::promise<void>>();
    const auto service_port = service_.port();
    start({.local_host = "the-service",
           .resolve_local =
               [ready = queued->get_future().share(), service_port](const std::string&, std::uint16_t) {
                   ready.wait();
                   return std::optional(udp::endpoint(LOOPBACK, service_port));
               },
           .per_ip_sources = false});
    on_loop([&] {
        path_->ensure_session(R1);
        const auto port = path_->session_local_port(R1);
        for (int i = 0; i < FORGED; ++i)
            stranger.send("forged", udp::endpoint(LOOPBACK, port.value_or(0)));
        queued->set_value();
        std::this_thread::sleep_for(300ms);  // the lookup's thread ends meanwhile
        return 0;
    });
    EXPECT_TRUE(eventually([&] { return figures().dropped_foreign == FORGED; }))
        << figures().dropped_foreign << " of " << FORGED;
    down(v2(R1, "ping"));
    const auto ping = service_.receive_if([](const Received& r) { return r.data == "ping"; }, 5000ms);
    ASSERT_TRUE(ping);
    service_.send("pong", ping->from);
    EXPECT_EQ(relay_.next_frame(), up_v2(token_, R1, "pong")) << "no forged datagram goes upstream";
    EXPECT_FALSE(relay_.receive_frame(300ms));
    EXPECT_EQ(figures().to_relay_datagrams, 1u);
}

// A local service on IPv6: the sessions' sockets are IPv6, each remote its
// own source port at the service, the answers go upstream (over IPv4) with
// the matching remote, and only the service's own address and port count.
TEST_P(DataPathLimitsTest, LocalServiceOnIpv6)
{
    const auto v6_loopback = asio::ip::make_address("::1");
    Peer service6(v6_loopback);
    start({.local_host = "::1", .local_port = service6.port()});
    down(v2(R1, "one"));
    down(v2(R2, "two"));
    down("QMD|pseudo");
    std::map<std::string, udp::endpoint> from;
    for (int i = 0; i < 3; ++i) {
        auto r = service6.receive();
        ASSERT_TRUE(r) << "datagram " << i;
        EXPECT_TRUE(r->from.address().is_v6());
        EXPECT_EQ(r->from.address(), v6_loopback);
        from[r->data] = r->from;
    }
    ASSERT_EQ(from.size(), 3u);
    EXPECT_NE(from["one"].port(), from["two"].port());
    EXPECT_EQ(from["one"], session_endpoint(R1, v6_loopback));

    Peer stranger6(v6_loopback);
    const TrafficFigures before = figures();
    stranger6.send("forged", from["one"]);
    service6.send("back to two", from["two"]);
    service6.send("back to one", from["one"]);
    service6.send("back to pseudo", from["pseudo"]);
    std::set<std::string> up;
    for (int i = 0; i < 3; ++i)
        up.insert(relay_.next_frame());
    EXPECT_EQ(up, (std::set<std::string>{up_v2(token_, R2, "back to two"), up_v2(token_, R1, "back to one"),
                                         up_v2(token_, pseudo_remote, "back to pseudo")}));
    const auto more = relay_.receive_frame(300ms);
    EXPECT_FALSE(more) << more->data;
    EXPECT_LE(figures().dropped_foreign - before.dropped_foreign, 1u);
}

INSTANTIATE_TEST_SUITE_P(Waits, DataPathLimitsTest, EACH_PATH, path_param_name);
