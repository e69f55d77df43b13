// The data path at its limits, against real sockets on loopback: a lowered
// descriptor limit under a flood of new remotes, datagrams on a session
// socket from senders other than the local service, and a local service
// given by name. A test socket plays the relay, another the local service.

#include "engine/data_path.hpp"
#include "tests/engine/data_path_harness.hpp"
#include "engine/traffic_counters.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;
using namespace std::string_literals;
using asio::ip::udp;
using namespace qm::data_path_test;

namespace {

class DataPathLimitsTest : public ::testing::Test, public Harness {};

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

}  // namespace

// A flood of new remotes under a tight limit takes sessions only until the
// reserve is reached; the rest of the flood is dropped and counted, and the
// tunnel itself (an existing session, the HELLOs, a socket it may need for a
// renewal) goes on.
TEST_F(DataPathLimitsTest, FloodOfNewRemotesStopsAtTheDescriptorReserve)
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

    // The flood, in bursts that the relay socket's buffer holds whole: each
    // burst is taken in before the next goes out, so every datagram is
    // either delivered or counted as dropped, none is lost in the kernel.
    const TrafficFigures before = figures();
    constexpr std::uint32_t BURST = 50;
    for (std::uint32_t sent = 0; sent < FLOOD;) {
        for (std::uint32_t i = 0; i < BURST; ++i, ++sent) {
            const Remote remote{{198, 18, static_cast<std::uint8_t>(sent >> 8), static_cast<std::uint8_t>(sent)},
                                static_cast<std::uint16_t>(10000 + sent)};
            down(v2(remote, "flood"));
        }
        ASSERT_TRUE(eventually([&] {
            const auto now = figures();
            return (now.to_local_datagrams - before.to_local_datagrams) +
                       (now.dropped_no_session - before.dropped_no_session) ==
                   sent;
        })) << "after " << sent << " datagrams";
    }

    const TrafficFigures after = figures();
    const std::size_t total = sessions();
    const std::size_t flood_sessions = total - 2;  // the pseudo remote's and R1's
    const std::size_t free_now = limit - open_descriptors(limit);
    EXPECT_GT(flood_sessions, 0u);
    EXPECT_GE(free_now, RESERVE) << "the reserve stays free";
    EXPECT_LE(free_now, RESERVE + 8) << "sessions are refused only at the reserve, not long before";
    EXPECT_EQ(after.dropped_no_session - before.dropped_no_session, FLOOD - flood_sessions);
    EXPECT_EQ(after.to_local_datagrams - before.to_local_datagrams, flood_sessions);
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

// The local service is the only sender a session socket listens to: what
// anyone else sends there never goes upstream as if the service had said it.
TEST_F(DataPathLimitsTest, SessionSocketTakesOnlyTheLocalService)
{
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
TEST_F(DataPathLimitsTest, SessionOfAnUnresolvedHostPassesNothing)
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
TEST_F(DataPathLimitsTest, LocalHostByNameReachesTheService)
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
