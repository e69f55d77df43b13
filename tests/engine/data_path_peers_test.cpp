// The peers as the data path tells of them: each real remote's session opened
// and closed, why, with its own traffic each way, and the open peers' figures;
// against real sockets on loopback, on each backend.

#include "engine/data_path/data_path.hpp"
#include "tests/engine/data_path_harness.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <variant>
#include <vector>

using namespace qm;
using namespace std::chrono_literals;
using asio::ip::udp;
using namespace qm::data_path_test;

namespace {

class DataPathPeers : public UnderEachWaits, public Harness {
protected:
    // The peer events among those pushed so far, kept with the others
    // already taken.
    std::vector<StatusEvent> peer_events()
    {
        for (auto& e : drain_events())
            if (!std::holds_alternative<HelloEvent>(e))
                peers_.push_back(std::move(e));
        return peers_;
    }

    // The remote's datagram reaches the service; the service answers it
    // `answers` times and each answer reaches the relay. Gives the address
    // the service saw it come from.
    udp::endpoint exchange(const Remote& remote, const std::string& payload, int answers = 0)
    {
        down(v2(remote, payload));
        const auto got = service_.receive_if([&](const Received& r) { return r.data == payload; });
        EXPECT_TRUE(got) << payload;
        if (!got)
            return {};
        for (int i = 0; i < answers; ++i) {
            const std::string answer = payload + " answer " + std::to_string(i);
            reply(*got, answer);
            EXPECT_TRUE(relay_.receive_if([&](const Received& r) { return r.data.ends_with(answer); })) << answer;
        }
        return got->from;
    }

    std::vector<StatusEvent> peers_;
};

std::string text(const Remote& remote)
{
    return remote.host() + ":" + std::to_string(remote.port);
}

std::string text(const udp::endpoint& seen)
{
    return seen.address().to_string() + ":" + std::to_string(seen.port());
}

}  // namespace

// Each real remote's session is a peer from its first datagram to the run's
// end, at the address and port the service saw, with what went each way
// through it alone; the pseudo remote's session is none, and the figures a
// user sees leave it out.
TEST_P(DataPathPeers, EachRemoteOpensAndClosesWithItsOwnTraffic)
{
    start();
    down("QMD|unaddressed");  // the pseudo remote's traffic
    ASSERT_TRUE(service_.receive_if([](const Received& r) { return r.data == "unaddressed"; }));
    EXPECT_EQ(figures().peers_open, 0u);
    EXPECT_EQ(figures().sessions_open, 1u);
    EXPECT_EQ(figures().sessions_opened, 0u);

    const udp::endpoint seen1 = exchange(R1, "one", 2);
    const udp::endpoint seen2 = exchange(R2, "second", 1);
    exchange(R1, "again");
    EXPECT_TRUE(eventually([&] { return figures().peers_open == 2u; }));
    EXPECT_EQ(figures().sessions_open, 3u);
    EXPECT_EQ(figures().sessions_opened, 2u);

    finish();
    const PeerTraffic traffic1{2, 3 + 5, 2, 2 * 12};  // "one", "again"; "one answer 0", "one answer 1"
    const PeerTraffic traffic2{1, 6, 1, 15};          // "second"; "second answer 0"
    const auto events = peer_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], StatusEvent(PeerOpenedEvent{text(R1), text(seen1)}));
    EXPECT_EQ(events[1], StatusEvent(PeerOpenedEvent{text(R2), text(seen2)}));
    // The run closes its sessions in no set order.
    const std::vector<StatusEvent> closed(events.begin() + 2, events.end());
    const StatusEvent closed1 = PeerClosedEvent{text(R1), text(seen1), PeerEnd::run_ended, traffic1};
    const StatusEvent closed2 = PeerClosedEvent{text(R2), text(seen2), PeerEnd::run_ended, traffic2};
    EXPECT_TRUE(closed == std::vector<StatusEvent>({closed1, closed2}) ||
                closed == std::vector<StatusEvent>({closed2, closed1}))
        << ::testing::PrintToString(closed.size());
    EXPECT_EQ(figures().peers_open, 0u);
}

// Why a peer's session closed: idle on the path's clock, evicted to make room
// for a newcomer. The newcomer's datagram gets through either way.
TEST_P(DataPathPeers, ClosesSayWhy)
{
    const Remote r1b{R1.ip, 40011};  // a second port of R1's address
    const struct {
        const char* name;
        PeerEnd reason;
    } cases[] = {{"idle", PeerEnd::idle}, {"evicted", PeerEnd::evicted}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<SteppedClock>();
        Harness h;
        if (c.reason == PeerEnd::idle) {
            h.start({.idle = 1.0, .sweep_period = 0.02, .now = SteppedClock::reading(clock)});
            h.down(v2(R1, "soon idle"));
            ASSERT_TRUE(h.service_.receive());
            clock->step(2.0);
            ASSERT_TRUE(h.eventually([&] { return !h.has_session(R1); }));
        } else {
            // The pseudo remote's session, R1's two and no more: R2 takes the
            // place of R1's least recent, its address holding the most.
            h.start({.max_sessions = 3});
            h.down(v2(R1, "first"));
            ASSERT_TRUE(h.service_.receive());
            h.down(v2(r1b, "second"));
            ASSERT_TRUE(h.service_.receive());
            h.down(v2(R2, "newcomer"));
            const auto newcomer = h.service_.receive();
            ASSERT_TRUE(newcomer);
            EXPECT_EQ(newcomer->data, "newcomer");
            ASSERT_FALSE(h.has_session(R1));
        }
        std::vector<PeerClosedEvent> closed;
        for (const auto& e : h.drain_events())
            if (const auto* p = std::get_if<PeerClosedEvent>(&e))
                closed.push_back(*p);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].remote, text(R1));
        EXPECT_EQ(closed[0].reason, c.reason);
        EXPECT_EQ(closed[0].traffic.to_local_datagrams, 1u);
        EXPECT_EQ(closed[0].traffic.to_relay_datagrams, 0u);
    }
}

// About once a period, the open peers whose traffic changed since the last
// figures: their totals, and when each was last active as local time.
TEST_P(DataPathPeers, FiguresNameThePeersWithNews)
{
    start({.peer_figures_period = 0.02});
    // The first figures that have the remote's row with these totals.
    const auto figures_with = [&](const Remote& remote, const PeerTraffic& traffic) {
        std::optional<PeerFiguresEvent> found;
        eventually([&] {
            for (auto& e : drain_events())
                if (auto* f = std::get_if<PeerFiguresEvent>(&e); f && !found)
                    for (const auto& row : f->rows)
                        if (row.remote == text(remote) && row.traffic == traffic)
                            found = *f;
            return found.has_value();
        });
        return found;
    };

    const std::time_t before = std::time(nullptr);
    exchange(R1, "abc", 1);
    const auto first = figures_with(R1, {1, 3, 1, 12});
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->rows.size(), 1u);
    const std::string& last_active = first->rows[0].last_active;
    bool in_span = false;
    for (std::time_t t = before; t <= after; ++t)
        in_span = in_span || last_active == local_hms(t);
    EXPECT_TRUE(in_span) << last_active;

    // R1 has had no news since: R2's figures leave it out.
    exchange(R2, "z");
    const auto second = figures_with(R2, {1, 1, 0, 0});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rows.size(), 1u);
}

// A moment on the path's monotonic clock, as the wall clock's second.
TEST(PeerLastActive, LiesAsFarBackFromNow)
{
    const double now = 1'800'000'000.5;
    const std::time_t second = 1'800'000'000;
    const struct {
        double ago;
        std::time_t wall;
    } cases[] = {{0.0, second}, {0.4, second}, {0.6, second - 1}, {3600.0, second - 3600}, {86400.5, second - 86400},
                 {-5.0, second}};
    for (const auto& c : cases)
        EXPECT_EQ(wall_second_before(now, c.ago), c.wall) << c.ago;
}

INSTANTIATE_TEST_SUITE_P(Paths, DataPathPeers, EACH_PATH, path_param_name);
