// The data path against real sockets on loopback: a test socket plays the
// relay, another plays the local UDP service.

#include "engine/data_path/data_path.hpp"
#include "tests/engine/data_path_harness.hpp"
#include "tests/common/under_wine.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <regex>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::udp;
using namespace qm::data_path_test;

namespace {

class DataPathTest : public UnderEachWaits, public Harness {};

// How many of the process's epoll sets watch the descriptor, as their entries
// in /proc/self/fdinfo list it.
std::size_t epoll_sets_watching(int fd)
{
    std::size_t sets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) != "anon_inode:[eventpoll]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            int watched = -1;
            if (std::sscanf(line.c_str(), "tfd: %d", &watched) == 1 && watched == fd) {
                ++sets;
                break;
            }
        }
    }
    return sets;
}

}  // namespace

TEST_P(DataPathTest, SendsHellosAndReportsEachOne)
{
    start({.hello_interval = 0.25});
    std::vector<Received> hellos;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (hellos.size() < 3 && std::chrono::steady_clock::now() < deadline)
        if (auto r = relay_.receive())
            hellos.push_back(*r);
    ASSERT_EQ(hellos.size(), 3u);
    for (const auto& h : hellos) {
        EXPECT_EQ(h.data, "QMHELLO|tok");
        EXPECT_EQ(h.from.port(), path_port_);
    }
    // Each event follows its send: give the last one a moment.
    std::vector<StatusEvent> events;
    eventually([&] {
        for (auto e : drain_events())
            events.push_back(e);
        return events.size() >= 3;
    });
    ASSERT_GE(events.size(), 3u);
    for (const auto& e : events) {
        const auto* hello = std::get_if<HelloEvent>(&e);
        ASSERT_NE(hello, nullptr) << kind_name(e);
        EXPECT_TRUE(std::regex_match(hello->when, std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")));
    }
}

TEST_P(DataPathTest, PseudoRemoteCarriesV1AndUnframedTraffic)
{
    start();
    down("QMD|abc");
    auto first = service_.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "abc");

    // An empty v1 payload is dropped; everything unframed goes whole, even
    // when it looks like one of the client's own frames.
    down("QMD|");
    down("plain");
    down("QMHELLO|tok");
    down("QMU2\x03tok");
    for (const char* expected : {"plain", "QMHELLO|tok", "QMU2\x03tok"}) {
        auto r = service_.receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, expected);
        EXPECT_EQ(r->from, first->from) << "one local socket for all pseudo-remote traffic";
    }

    reply(*first, "r1");
    auto up = relay_.receive_frame();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->data, "QMU|tok|r1");
    EXPECT_EQ(up->from.port(), path_port_);
    EXPECT_EQ(sessions(), 1u);
}

TEST_P(DataPathTest, SwitchesToV2OnlyOnAFullHeaderFromTheRelay)
{
    if (qm::test::running_under_wine())
        GTEST_SKIP() << "wine sends from 127.0.0.1 what a socket bound to 127.0.0.2 sends";
    start();
    down("QMD|x");
    auto pseudo = service_.receive();
    ASSERT_TRUE(pseudo);

    // From another host: dropped before anything else.
    Peer stranger(asio::ip::make_address_v4("127.0.0.2"));
    stranger.send(v2(R1, "spoof"), path_endpoint());
    stranger.send("QMD|spoof", path_endpoint());
    // Nine bytes: too short to be v2.
    down("QMD2" + std::string(5, '\1'));
    EXPECT_FALSE(service_.receive(300ms));
    EXPECT_FALSE(use_v2());
    EXPECT_EQ(sessions(), 1u);
    reply(*pseudo, "still v1");
    EXPECT_EQ(relay_.receive_frame()->data, "QMU|tok|still v1");

    // Ten bytes: switches, forwards nothing, opens no session.
    down(v2(R1, ""));
    EXPECT_TRUE(eventually([&] { return use_v2(); }));
    EXPECT_FALSE(service_.receive(300ms));
    EXPECT_EQ(sessions(), 1u);
    reply(*pseudo, "now v2");
    EXPECT_EQ(relay_.receive_frame()->data, up_v2("tok", pseudo_remote, "now v2"));

    // v1 traffic after the switch keeps the v2 framing upstream.
    down("QMD|again");
    auto again = service_.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->from, pseudo->from);
    reply(*again, "z");
    EXPECT_EQ(relay_.receive_frame()->data, up_v2("tok", pseudo_remote, "z"));
}

TEST_P(DataPathTest, OneLocalSocketPerRemote)
{
    start();
    down("QMD|p");
    auto pseudo = service_.receive();
    ASSERT_TRUE(pseudo);

    down(v2(R1, "a1"));
    down(v2(R2, "b1"));
    down(v2(R1, "a2"));
    down(v2(pseudo_remote, "p2"));            // the pseudo remote's own session
    down(v2(Remote{{0, 0, 0, 0}, 7}, "q"));   // 0.0.0.0 with a port is a remote of its own
    std::map<std::string, udp::endpoint> from;
    for (int i = 0; i < 5; ++i) {
        auto r = service_.receive();
        ASSERT_TRUE(r);
        from[r->data] = r->from;
    }
    EXPECT_EQ(from["a1"], from["a2"]);
    EXPECT_NE(from["a1"], from["b1"]);
    EXPECT_EQ(from["p2"], pseudo->from);
    EXPECT_NE(from["q"], pseudo->from);
    EXPECT_NE(from["a1"], pseudo->from);
    EXPECT_EQ(sessions(), 4u);

    // Each session's answers go upstream with its own remote.
    service_.send("to b", from["b1"]);
    EXPECT_EQ(relay_.receive_frame()->data, up_v2("tok", R2, "to b"));
    service_.send("to a", from["a1"]);
    EXPECT_EQ(relay_.receive_frame()->data, up_v2("tok", R1, "to a"));
    service_.send("to q", from["q"]);
    EXPECT_EQ(relay_.receive_frame()->data, up_v2("tok", Remote{{0, 0, 0, 0}, 7}, "to q"));
}

// A session socket is watched once: by the readiness set, or by the loop with
// per-socket waits. A socket the loop watched besides the set would wake it
// for every datagram, for nothing.
TEST_P(DataPathTest, EachSessionSocketIsWatchedOnce)
{
#ifdef _WIN32
    GTEST_SKIP() << "no readiness set on Windows: the loop alone watches the session sockets";
#endif
    if (GetParam().backend == DataPathBackend::io_uring)
        GTEST_SKIP() << "the ring receives on the session sockets: no epoll set watches them";
    start();
    const std::vector<int> fds = on_loop([this] {
        std::vector<int> fds;
        for (const Remote& remote : {R1, R2, pseudo_remote})
            fds.push_back(path_->ensure_session(remote).native_handle());
        return fds;
    });
    for (const int fd : fds)
        EXPECT_EQ(epoll_sets_watching(fd), 1u) << "descriptor " << fd;

    // The sessions carry traffic both ways all the same.
    down(v2(R1, "a1"));
    down(v2(R2, "b1"));
    std::map<std::string, udp::endpoint> from;
    for (int i = 0; i < 2; ++i) {
        auto r = service_.receive();
        ASSERT_TRUE(r);
        from[r->data] = r->from;
    }
    service_.send("to a", from["a1"]);
    EXPECT_EQ(relay_.receive_frame()->data, up_v2("tok", R1, "to a"));
    service_.send("to b", from["b1"]);
    EXPECT_EQ(relay_.receive_frame()->data, up_v2("tok", R2, "to b"));
}

TEST_P(DataPathTest, TokenTooLongForV2DropsRepliesButNotHellos)
{
    const std::string token(121, 'k');
    start({.token = token, .hello_interval = 0.25});
    down("QMD|x");
    auto pseudo = service_.receive();
    ASSERT_TRUE(pseudo);
    reply(*pseudo, "v1 works");
    EXPECT_EQ(relay_.receive_frame()->data, "QMU|" + token + "|v1 works");

    down(v2(R1, "y"));
    auto r1 = service_.receive();
    ASSERT_TRUE(r1);
    reply(*r1, "dropped");
    reply(*pseudo, "dropped too");
    EXPECT_FALSE(relay_.receive_frame(700ms));
    drain_events();
    auto hello = relay_.receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data.size(), 129u);
    EXPECT_TRUE(eventually([&] { return events_.try_take().has_value(); }));
}

// Each answer the token's length keeps from the addressed framing is a drop
// of its own, and the first is warned of, once for the run.
TEST_P(DataPathTest, TokenTooLongForV2CountsEachDropAndWarnsOnce)
{
    const std::string token(121, 'k');
    start({.token = token});
    down("QMD|x");
    auto pseudo = service_.receive();
    ASSERT_TRUE(pseudo);
    reply(*pseudo, "v1 goes through");
    ASSERT_TRUE(relay_.receive_frame());
    EXPECT_EQ(figures().dropped_long_token, 0u);

    down(v2(R1, "y"));
    auto r1 = service_.receive();
    ASSERT_TRUE(r1);
    for (const char* answer : {"one", "two", "three"})
        reply(*r1, answer);
    reply(*pseudo, "four");
    EXPECT_TRUE(eventually([&] { return figures().dropped_long_token == 4; })) << figures().dropped_long_token;
    EXPECT_EQ(figures().dropped(), 4u);
    EXPECT_EQ(figures().dropped_send_failed, 0u);

    std::vector<WarningEvent> warnings;
    for (const auto& event : drain_events())
        if (const auto* w = std::get_if<WarningEvent>(&event))
            warnings.push_back(*w);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].trouble, Trouble::long_token);
    EXPECT_TRUE(warnings[0].holds);
    EXPECT_EQ(warnings[0].message, "The token is 121 bytes long, but the relay's addressed framing carries at most "
                                   "120: every answer of the local server is dropped");
    EXPECT_EQ(warnings[0].since.size(), 8u);  // "%H:%M:%S"
}

TEST_P(DataPathTest, LargestDatagramsPassWhole)
{
    start();
    // Receives offer the largest IPv4 UDP payload, so nothing is cut.
    const std::string unframed(MAX_DATAGRAM, 'u');
    down(unframed);
    auto r = service_.receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data.size(), MAX_DATAGRAM);

    // A reply fits when the framed datagram does: 5 + token bytes of v1 framing.
    const std::size_t fits = MAX_DATAGRAM - 5 - 3;
    reply(*r, std::string(fits + 1, 'x'));  // one byte too many: fails at the send, dropped
    reply(*r, std::string(fits, 'y'));
    auto up = relay_.receive_frame();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->data.size(), MAX_DATAGRAM);
    EXPECT_EQ(up->data.back(), 'y');

    down(v2(R1, std::string(MAX_DATAGRAM - 10, 'v')));
    auto big = service_.receive();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->data.size(), MAX_DATAGRAM - 10);
    reply(*big, std::string(MAX_DATAGRAM - 11 - 3, 'w'));
    auto up2 = relay_.receive_frame();
    ASSERT_TRUE(up2);
    EXPECT_EQ(up2->data.size(), MAX_DATAGRAM);
}

TEST_P(DataPathTest, LocalServiceDownCostsOnlyTheDatagrams)
{
    // Nothing listens on the local port at first.
    std::uint16_t port;
    {
        Peer gone;
        port = gone.port();
    }
    start({.hello_interval = 0.25, .local_port = port});
    for (int i = 0; i < 20; ++i) {
        down("QMD|lost " + std::to_string(i));
        down(v2(Remote{{203, 0, 113, 9}, static_cast<std::uint16_t>(1000 + i % 3)}, "lost"));
    }
    drain_events();
    EXPECT_TRUE(eventually([&] { return events_.try_take().has_value(); })) << "HELLOs go on";
    // Every one of them handled (sent into the void or dropped) before the
    // service comes up, so that none of them can reach it late.
    EXPECT_TRUE(eventually([&] {
        const TrafficFigures f = figures();
        return f.to_local_datagrams + f.dropped_send_failed + f.dropped_no_session >= 40;
    }));

    // Once the service is up, the same sessions reach it. The first tries
    // may meet the refusals of the earlier datagrams.
    Peer late(LOOPBACK, port);
    std::optional<Received> found;
    for (int i = 0; i < 5 && !(found && found->data == "found"); ++i) {
        down("QMD|found");
        found = late.receive(1000ms);
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->data, "found");
    EXPECT_EQ(sessions(), 4u);
}

namespace {

class DataPathSweep : public UnderEachWaits {};

}  // namespace

TEST_P(DataPathSweep, HonoursTheIdleLimit)
{
    struct Case {
        const char* name;
        double idle;
        bool swept;
    };
    const Case cases[] = {
        {"negative closes every session", -1.0, true},
        {"not a number never closes", std::nan(""), false},
        {"infinite never closes", std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<SteppedClock>();
        Harness h;
        h.start({.idle = c.idle, .sweep_period = 0.1, .now = SteppedClock::reading(clock)});
        h.down("QMD|x");
        auto first = h.service_.receive();
        ASSERT_TRUE(first);
        if (c.swept) {
            EXPECT_TRUE(h.eventually([&] { return h.sessions() == 0; }));
            // The next datagram opens a new session, with a new local port.
            h.down("QMD|back");
            auto again = h.service_.receive();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->data, "back");
            EXPECT_NE(again->from, first->from);
        } else {
            // Two readings of the clock: a whole sweep has run since the
            // session opened.
            const auto seen = clock->reads();
            EXPECT_TRUE(h.eventually([&] { return clock->reads() >= seen + 2; }));
            EXPECT_EQ(h.sessions(), 1u);
        }
    }
}

// Idleness is measured on the path's clock, which is the monotonic one:
// a step of the system clock reaches no session. A jump forward past the
// idle limit leaves live sessions alone, and after a jump back a dead session
// still goes once it has idled past the limit.
TEST(DataPathClock, IsTheMonotonicClockByDefault)
{
    EXPECT_NEAR(DataPathConfig{}.now(), monotonic_now(), 60.0);
    EXPECT_NEAR(RunTiming{}.now(), monotonic_now(), 60.0);
}

TEST_P(DataPathSweep, SweepsByTheIdleRuleOnThePathsClock)
{
    struct Case {
        const char* name;
        double step;  // seconds the path's clock moves after the session's last datagram
        bool swept;
    };
    const Case cases[] = {
        {"wall clock jumped forward past the limit", 2.0, false},
        {"just below the limit", 89.5, false},
        {"at the limit", 90.0, false},
        {"just above the limit", 90.5, true},
        {"wall clock jumped back, then idle past the limit", 91.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<SteppedClock>();
        Harness h;
        h.start({.idle = 90.0, .sweep_period = 0.02, .now = SteppedClock::reading(clock)});
        h.down(v2(R1, "x"));
        ASSERT_TRUE(h.service_.receive());
        clock->step(c.step);
        // Two readings after the step: a whole sweep has run on the new time.
        const auto seen = clock->reads();
        ASSERT_TRUE(h.eventually([&] { return clock->reads() >= seen + 2; }));
        EXPECT_EQ(h.has_session(R1), !c.swept);
    }
}

TEST_P(DataPathTest, AnsweringLocalServiceKeepsASessionAlive)
{
    auto clock = std::make_shared<SteppedClock>();
    start({.idle = 1.0, .sweep_period = 0.02, .now = SteppedClock::reading(clock)});
    down(v2(R1, "quiet"));
    down(v2(R2, "chatty"));
    std::map<std::string, udp::endpoint> from;
    for (int i = 0; i < 2; ++i) {
        auto r = service_.receive();
        ASSERT_TRUE(r);
        from[r->data] = r->from;
    }
    // R2's remote is silent too, but its local service keeps answering: each
    // answer has gone upstream before the clock moves on, and a sweep runs
    // after each step.
    for (int i = 0; i < 5; ++i) {
        service_.send("tick", from["chatty"]);
        ASSERT_EQ(relay_.next_frame(), up_v2(token_, R2, "tick"));
        clock->step(0.6);
        const auto seen = clock->reads();
        ASSERT_TRUE(eventually([&] { return clock->reads() >= seen + 2; }));
    }
    auto remaining = on_loop([this] {
        return std::pair{path_->session_local_port(R1), path_->session_local_port(R2)};
    });
    EXPECT_FALSE(remaining.first) << "the silent remote's session is swept";
    EXPECT_EQ(remaining.second, from["chatty"].port());
}

TEST_P(DataPathTest, StopFlagEndsTheHelloAndRelayLoops)
{
    start({.hello_interval = 0.25});
    // Every task has taken its first step once a datagram made the trip.
    down("QMD|first");
    ASSERT_TRUE(service_.receive());
    std::this_thread::sleep_for(200ms);  // the relay loop is back in its receive
    stop_->set();
    EXPECT_TRUE(eventually([&] { return on_loop([&] { return hello_.done(); }); }));
    EXPECT_EQ(on_loop([&] { return hello_.end(); }), TaskEnd::cancelled);
    // The relay loop looks at the flag only between datagrams: the one that
    // wakes it is still delivered.
    EXPECT_FALSE(on_loop([&] { return relay_task_.done(); }));
    down("QMD|last");
    auto last = service_.receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data, "last");
    EXPECT_TRUE(eventually([&] { return on_loop([&] { return relay_task_.done(); }); }));
    EXPECT_EQ(on_loop([&] { return relay_task_.end(); }), TaskEnd::cancelled);
    EXPECT_FALSE(on_loop([&] { return reader_.done() || gc_.done(); }));
}

// Datagrams that reach the relay socket together are taken in one batch; the
// flag is looked at before each of them. The one that ends the loop's wait
// is handled as usual, none after it.
TEST_P(DataPathTest, StopFlagHoldsBackTheRestOfABatch)
{
    start();
    down("QMD|first");
    ASSERT_TRUE(service_.receive());
    std::this_thread::sleep_for(200ms);  // the relay loop is back in its wait

    // Hold the loop while the batch arrives and the flag is set.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::post(io_, [&entered, released] {
        entered.set_value();
        released.wait();
    });
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 4; ++i)
        down("QMD|batch-" + std::to_string(i));
    stop_->set();
    release.set_value();

    auto woke = service_.receive();
    ASSERT_TRUE(woke);
    EXPECT_EQ(woke->data, "batch-0");
    EXPECT_TRUE(eventually([&] { return on_loop([&] { return relay_task_.done(); }); }));
    EXPECT_EQ(on_loop([&] { return relay_task_.end(); }), TaskEnd::cancelled);
    const auto more = service_.receive(300ms);
    EXPECT_FALSE(more) << more->data;
}

TEST_P(DataPathTest, CancelledWhileWaitingTasksEndAsTheirKindDoes)
{
    start();
    down("QMD|first");
    ASSERT_TRUE(service_.receive());  // every task has taken its first step
    on_loop([this] {
        for (auto* t : {&reader_, &hello_, &relay_task_, &gc_})
            t->cancel();
        return 0;
    });
    EXPECT_TRUE(eventually([&] {
        return on_loop([&] { return reader_.done() && hello_.done() && relay_task_.done() && gc_.done(); });
    }));
    EXPECT_EQ(on_loop([&] { return reader_.end(); }), TaskEnd::normal);
    EXPECT_EQ(on_loop([&] { return relay_task_.end(); }), TaskEnd::normal);
    EXPECT_EQ(on_loop([&] { return hello_.end(); }), TaskEnd::cancelled);
    EXPECT_EQ(on_loop([&] { return gc_.end(); }), TaskEnd::cancelled);
}

// Descriptor limits are Linux's: Windows has none (the session cap alone
// bounds the table there).
#ifndef _WIN32
// With no descriptor to be had, a newcomer takes the place of the least
// recently active session of the address that holds the most (here each
// holds one), rather than being refused: nothing is dropped, the table does
// not grow, and a remote that lost its session gets a new one when it comes
// back.
TEST_P(DataPathTest, SessionThatCannotOpenTakesThePlaceOfTheLeastRecent)
{
    start();
    down("QMD|warm");
    auto pseudo = service_.receive();
    ASSERT_TRUE(pseudo);

    // Leave room for no more descriptors, then ask for new sessions.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            highest = fd;
    rlimit tight = saved;
    tight.rlim_cur = highest + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;  // fill the holes below the limit too
    for (int fd; (fd = ::dup(0)) != -1;)
        fillers.push_back(fd);
    for (std::uint16_t i = 0; i < 5; ++i)
        down(v2(Remote{{203, 0, 113, 1}, static_cast<std::uint16_t>(2000 + i)}, "no room"));
    down("QMD|still here");
    std::vector<std::string> got;
    for (int i = 0; i < 6; ++i)
        if (auto r = service_.receive())
            got.push_back(r->data);
    const std::size_t open_sessions = sessions();
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(got, (std::vector<std::string>{"no room", "no room", "no room", "no room", "no room", "still here"}));
    EXPECT_EQ(open_sessions, 1u);
    EXPECT_EQ(figures().dropped(), 0u);
    EXPECT_EQ(figures().sessions_evicted, 6u);
    down(v2(R1, "room again"));
    auto later = service_.receive();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->data, "room again");
}

#endif

// Many sessions with answers waiting at once: every one is served, each
// answer going upstream once with its own remote, though the readers' turns
// are bounded (a wake of the readiness set drains a budget of datagrams and
// gives the loop back, the rest staying ready).
TEST_P(DataPathTest, ManySessionsReadyAtOnceAreAllServed)
{
    constexpr int REMOTES = 300;
    constexpr int ANSWERS = 3;
    start();
    const auto nth = [](int i) {
        return Remote{{198, 51, 101, static_cast<std::uint8_t>(i % 250)}, static_cast<std::uint16_t>(20000 + i)};
    };
    std::vector<Received> pings;
    for (int i = 0; i < REMOTES; ++i) {
        down(v2(nth(i), "ping"));
        auto ping = service_.receive();
        ASSERT_TRUE(ping) << i;
        pings.push_back(*ping);
    }
    // Every answer is sent before the loop can take the first one.
    on_loop([&] {
        for (int k = 0; k < ANSWERS; ++k)
            for (const auto& ping : pings)
                reply(ping, "pong" + std::to_string(k));
        return 0;
    });
    std::map<std::string, int> seen;
    for (int i = 0; i < REMOTES * ANSWERS; ++i) {
        auto frame = relay_.receive_frame();
        ASSERT_TRUE(frame) << "after " << i << " frames";
        ++seen[frame->data];
    }
    EXPECT_FALSE(relay_.receive_frame(200ms));
    for (int i = 0; i < REMOTES; ++i)
        for (int k = 0; k < ANSWERS; ++k)
            EXPECT_EQ(seen[up_v2(token_, nth(i), "pong" + std::to_string(k))], 1) << i << " " << k;
}

// A frame is built where the answer lies: a header longer than the room in
// front of the payload moves the payload behind it. Either way the frame is
// the header, then the answer byte for byte, up to the largest datagram.
class DataPathFrames : public UnderEachWaits {};

TEST_P(DataPathFrames, AnyTokenFramesTheLargestAnswersWhole)
{
    for (const std::size_t token_size : {3u, 120u, 200u, 1000u}) {
        SCOPED_TRACE(token_size);
        const std::string token(token_size, 'k');
        Harness h;
        h.start({.token = token});
        const auto patterned = [](std::size_t size) {
            std::string out(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                out[i] = static_cast<char>('a' + i * 7 % 26);
            return out;
        };
        h.down("QMD|hi");
        auto r = h.service_.receive();
        ASSERT_TRUE(r);
        const std::string answer = patterned(MAX_DATAGRAM - 5 - token_size);
        h.reply(*r, answer);
        EXPECT_TRUE(h.relay_.next_frame() == "QMU|" + token + "|" + answer) << "v1 frame differs";
        if (token_size > MAX_V2_TOKEN)
            continue;
        h.down(v2(R1, "hi"));
        auto r2 = h.service_.receive();
        ASSERT_TRUE(r2);
        const std::string answer2 = patterned(MAX_DATAGRAM - 11 - token_size);
        h.reply(*r2, answer2);
        EXPECT_TRUE(h.relay_.next_frame() == up_v2(token, R1, answer2)) << "v2 frame differs";
    }
}

// Sessions closed by the sweep, and the path closed, while datagrams are on
// their way both ways: what completes after a close is let go without
// touching the session that left (a sanitizer build sees it otherwise), and
// traffic goes on through fresh sessions.
TEST_P(DataPathTest, SessionsClosedWithDatagramsOnTheirWay)
{
    start({.idle = -1, .sweep_period = 0.02});
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int sent = 0;
    for (; sent < 3000 && std::chrono::steady_clock::now() < until; ++sent) {
        const Remote remote{{198, 51, 102, static_cast<std::uint8_t>(sent % 20)}, 30000};
        down(v2(remote, "d" + std::to_string(sent)));
        // The service answers each one at once, twice, while it can.
        if (auto r = service_.receive(2ms)) {
            reply(*r, "a");
            reply(*r, "b");
        }
    }
    EXPECT_GT(figures().sessions_opened, 40u) << "the sweep never closed a session under traffic";
    EXPECT_GT(figures().to_relay_datagrams, 0u);
    down("QMD|after");
    EXPECT_TRUE(service_.receive_if([](const Received& r) { return r.data == "after"; }));
}

INSTANTIATE_TEST_SUITE_P(Waits, DataPathTest, EACH_PATH, path_param_name);
INSTANTIATE_TEST_SUITE_P(Waits, DataPathFrames, EACH_PATH, path_param_name);
INSTANTIATE_TEST_SUITE_P(Waits, DataPathSweep, EACH_PATH, path_param_name);
