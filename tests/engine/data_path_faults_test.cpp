// The data path where it is easy to get wrong, against real sockets on
// loopback: the upstream queue's room when a session holds more answers than
// it, a relay socket that stalls and then drains, strangers on the relay
// socket, a newcomer that takes an evicted session's place, a session socket
// that is not connected to the local service, a local host name that comes
// to mean an IPv6 address, and a session socket that refuses sends. A test socket plays the local service; the
// relay is a test socket too, or a stream that the test reads when it likes.

#include "engine/data_path/data_path.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "engine/data_path/upstream_queue.hpp"
#include "tests/engine/data_path_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace qm;
using namespace std::chrono_literals;
using asio::ip::udp;
using namespace qm::data_path_test;

namespace {

class DataPathFaultsTest : public UnderEachWaits, public Harness {};

// A relay socket that takes nothing until the test reads its far end. The
// base comes first, so it goes last: the path is finished before the far end
// closes (a send on a stream whose far end closed would raise SIGPIPE).
struct WithStalledRelay {
    RelayThatNeverReads stalled_relay_;
};
class RelayStallTest : public WithStalledRelay, public DataPathFaultsTest {};

// The paths that gather upstream datagrams in the upstream queue (the ring
// holds them in its own buffers instead).
class UpstreamQueueRoomTest : public WithStalledRelay, public DataPathFaultsTest {};
const auto EACH_QUEUE_PATH = ::testing::Values(PathUnderTest{SessionWaits::readiness_set, DataPathBackend::epoll},
                                               PathUnderTest{SessionWaits::per_socket, DataPathBackend::epoll});

Remote nth_remote(std::size_t i)
{
    return Remote{{198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                  static_cast<std::uint16_t>(10000 + i)};
}

// f()'s value once it is the same over a few looks in a row (bounded in
// time): what it comes to when the loop has nothing left to do.
template <typename F> auto settled(F f)
{
    auto last = f();
    int same = 0;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (same < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        auto now = f();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// The numbers that follow each `marker` in a stream of frames, in order.
std::vector<int> numbers_after(const std::string& stream, const std::string& marker)
{
    // A frame whose number has not wholly arrived yet is not counted: the
    // stream may end in the middle of one.
    std::vector<int> out;
    for (std::size_t at = stream.find(marker); at != std::string::npos && at + marker.size() + 3 <= stream.size();
         at = stream.find(marker, at + 1))
        out.push_back(std::atoi(stream.substr(at + marker.size(), 3).c_str()));
    return out;
}

// Every session holds its answers before the loop first looks: 15 each, so
// that the queue's count limit (no multiple of 15) leaves room for fewer
// than the next session holds. A drain that takes what a receive can carry
// instead of what the queue has room for passes the limit there.
TEST_P(UpstreamQueueRoomTest, DrainTakesNoMoreThanTheQueueHasRoomFor)
{
    constexpr std::size_t SESSIONS = 150;
    constexpr std::size_t ANSWERS = 15;  // fewer than one receive takes
    static_assert(UpstreamQueue::MAX_DATAGRAMS % ANSWERS != 0);
    static_assert(SESSIONS * ANSWERS > 2 * UpstreamQueue::MAX_DATAGRAMS);
    RelayThatNeverReads& relay = stalled_relay_;
    ASSERT_TRUE(relay.ok());
    start({.relay_fd = relay.take(), .relay_addr = relay.endpoint()});

    // Small answers: the count limit comes long before the byte limit. The
    // loop is held here until all of them wait in their sockets.
    const std::string answer(100, 'a');
    on_loop([&] {
        for (std::size_t i = 0; i < SESSIONS; ++i) {
            path_->ensure_session(nth_remote(i));
            const udp::endpoint session = reachable(path_->session_local_endpoint(nth_remote(i)));
            for (std::size_t k = 0; k < ANSWERS; ++k)
                service_.send(answer, session);
        }
        return 0;
    });

    struct QueueFigures {
        std::size_t peak_datagrams, peak_bytes, waiting, room;
        bool operator==(const QueueFigures&) const = default;
    };
    const QueueFigures f = settled([this] {
        return on_loop([this] {
            const UpstreamQueue& q = path_->upstream_queue();
            return QueueFigures{q.peak_datagrams(), q.peak_bytes(), q.waiting(), q.room()};
        });
    });
    EXPECT_LE(f.peak_datagrams, UpstreamQueue::MAX_DATAGRAMS);
    EXPECT_LE(f.peak_bytes, UpstreamQueue::MAX_BYTES);
    // The case did what it is for: the queue filled to its count limit and
    // the relay still refuses.
    EXPECT_GE(f.peak_datagrams, UpstreamQueue::MAX_DATAGRAMS) << "the queue never filled";
    EXPECT_EQ(f.room, 0u);
    EXPECT_GT(f.waiting, 0u) << "the relay socket took everything";
}

// The relay socket takes nothing for long enough that the path holds all it
// may of one session's answers (the queue without room, or every buffer of
// the ring); then the relay drains. From then on every answer goes upstream
// again, in order.
TEST_P(RelayStallTest, AnswersReachTheRelayAgainOnceItDrains)
{
    RelayThatNeverReads& relay = stalled_relay_;
    ASSERT_TRUE(relay.ok());
    start({.relay_fd = relay.take(), .relay_addr = relay.endpoint()});
    const udp::endpoint pseudo = session_endpoint(pseudo_remote);

    // The ring holds at most 32 of a session's datagrams on their way up, so
    // that many more than that fill it; the queue says when it is full.
    const bool ring = GetParam().backend == DataPathBackend::io_uring;
    const auto holds_all_it_may = [&](int sent) {
        return ring ? sent >= 300 : on_loop([this] { return path_->upstream_queue().room() == 0; });
    };
    const std::string answer(1000, 'a');
    int sent = 0;
    for (int burst = 0; burst < 60 && !holds_all_it_may(sent); ++burst) {
        for (int i = 0; i < 50; ++i, ++sent)
            service_.send(answer, pseudo);
        std::this_thread::sleep_for(5ms);  // the path takes them in meanwhile
    }
    ASSERT_TRUE(holds_all_it_may(sent)) << "after " << sent << " answers";
    EXPECT_LT(figures().to_relay_datagrams, static_cast<std::uint64_t>(sent)) << "the relay socket never stalled";

    // The relay drains what the path had for it, until nothing more comes.
    int quiet = 0;
    const auto drained_by = std::chrono::steady_clock::now() + 30s;
    while (quiet < 3 && std::chrono::steady_clock::now() < drained_by)
        quiet = relay.read_far(100ms).empty() ? quiet + 1 : 0;
    ASSERT_EQ(quiet, 3) << "the relay's far end never fell quiet";

    constexpr int AFTER = 50;
    for (int i = 0; i < AFTER; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "after %03d", i);
        service_.send(text, pseudo);
    }
    const std::string marker = "QMU|tok|after ";
    std::string stream;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (numbers_after(stream, marker).size() < AFTER && std::chrono::steady_clock::now() < deadline)
        stream += relay.read_far(100ms);
    std::vector<int> expected(AFTER);
    for (int i = 0; i < AFTER; ++i)
        expected[i] = i;
    EXPECT_EQ(numbers_after(stream, marker), expected);
}

// Datagrams on the relay socket from another host are dropped, each counted,
// and far more of them than the path has receive buffers leave the relay's
// own datagrams flowing to the local service.
TEST_P(DataPathFaultsTest, StrangersOnTheRelaySocketLeaveTheRelaysDatagramsFlowing)
{
    constexpr std::uint64_t STRANGERS = 200;
    constexpr std::uint64_t BURST = 50;  // what the relay socket's buffer holds whole
    start();
    Peer stranger(asio::ip::make_address_v4("127.0.0.2"));
    for (std::uint64_t sent = 0; sent < STRANGERS;) {
        for (std::uint64_t i = 0; i < BURST; ++i, ++sent)
            stranger.send(v2(R2, "forged"), path_endpoint());
        ASSERT_TRUE(eventually([&] { return figures().dropped_foreign == sent; }))
            << figures().dropped_foreign << " of " << sent << " strangers' datagrams seen";
    }

    down(v2(R1, "from the relay"));
    const auto r = service_.receive_if([](const Received& got) { return got.data == "from the relay"; });
    ASSERT_TRUE(r) << "the relay's datagram never reached the local service";
    EXPECT_EQ(r->from.port(), session_endpoint(R1).port());
    EXPECT_FALSE(has_session(R2));
    EXPECT_TRUE(eventually([&] { return figures().to_local_datagrams == 1; }));
}

// A full table: each new remote takes the place of the session opened just
// before it, whose datagrams toward the local service are still on their way
// (and the service's answers to it too) when the newcomer opens. Whatever of
// the old session's traffic is still around then never counts as the
// newcomer's: the service gets every datagram exactly once, each remote's
// from one socket, every frame upstream carries the remote its answer was
// sent to, and each datagram is counted once, also one whose send was done
// but not yet settled when its session gave way.
TEST_P(DataPathFaultsTest, NewcomerInAnEvictedSessionsPlaceHasOnlyItsOwnTraffic)
{
    constexpr int ROUNDS = 40;
    constexpr int DOWN = 20;     // datagrams for a session just before the newcomer's
    constexpr int ANSWERS = 10;  // the service's answers to it, before and after
    start({.max_sessions = 2});  // the pseudo remote's session and one more
    const auto remote = [](int i) { return Remote{{198, 51, 100, 7}, static_cast<std::uint16_t>(41000 + i)}; };

    std::multiset<std::string> expected, got;
    std::map<int, std::set<udp::endpoint>> from;  // where each remote's datagrams came from
    const auto down_to = [&](int i, const std::string& what) {
        const std::string text = "to " + std::to_string(i) + " " + what;
        down(v2(remote(i), text));
        expected.insert(text);
    };
    const auto answer = [&](int i, const std::string& what) {
        for (int m = 0; m < ANSWERS; ++m)
            service_.send("for " + std::to_string(i) + " " + what + std::to_string(m), *from[i].begin());
    };
    for (int i = 0; i <= ROUNDS; ++i) {
        const std::size_t before = expected.size();
        if (i > 0) {
            answer(i - 1, "before ");
            for (int k = 0; k < DOWN; ++k)
                down_to(i - 1, "late " + std::to_string(k));
        }
        // The pseudo remote's session is then more recent than remote i-1's,
        // which gives way to remote i.
        down("QMD|keep");
        expected.insert("keep");
        for (int k = 0; k < DOWN; ++k)
            down_to(i, std::string("#").append(std::to_string(k)));
        if (i > 0)
            answer(i - 1, "after ");
        for (std::size_t n = before; n < expected.size(); ++n) {
            const auto r = service_.receive();
            ASSERT_TRUE(r) << "round " << i << ": " << n - before << " of " << expected.size() - before;
            got.insert(r->data);
            int to = -1;
            if (std::sscanf(r->data.c_str(), "to %d ", &to) == 1)
                from[to].insert(r->from);
        }
    }
    EXPECT_EQ(got, expected);
    for (const auto& [i, sources] : from)
        EXPECT_EQ(sources.size(), 1u) << "remote " << i << "'s datagrams came from " << sources.size() << " sockets";
    EXPECT_TRUE(eventually([&] { return figures().to_local_datagrams == expected.size(); }))
        << figures().to_local_datagrams << " of " << expected.size() << ", " << figures().dropped() << " dropped";
    EXPECT_GE(figures().sessions_evicted, static_cast<std::uint64_t>(ROUNDS));

    std::uint64_t frames = 0;
    std::vector<std::string> misattributed;
    while (const auto frame = relay_.receive_frame(300ms)) {
        ++frames;
        const std::size_t at = frame->data.find("for ");
        const std::string payload = at == std::string::npos ? std::string() : frame->data.substr(at);
        if (at == std::string::npos || frame->data != up_v2(token_, remote(std::atoi(payload.c_str() + 4)), payload))
            misattributed.push_back(frame->data);
    }
    EXPECT_TRUE(misattributed.empty()) << misattributed.size() << " of " << frames
                                       << " frames upstream carry another remote than the one answered, the first: "
                                       << ::testing::PrintToString(misattributed.empty() ? "" : misattributed[0]);
    EXPECT_TRUE(eventually([&] { return figures().to_relay_datagrams == frames; }))
        << figures().to_relay_datagrams << " sent, " << frames << " came";
}

// A session socket that is not connected to the local service hears from
// anyone: it takes a datagram only when it comes from the service's address
// and port. Here the local host is a name whose lookup has not answered yet,
// or an address that a UDP socket may not connect to (the loopback network's
// broadcast address); the service's port on another host, another port on
// the service's host, and the service itself before it is known are all
// dropped, each counted, nothing framed upstream.
struct UnconnectedCase {
    const char* name;
    bool lookup_pending;  // else: the connect is refused
};

class UnconnectedSessionTest : public ::testing::TestWithParam<std::tuple<UnconnectedCase, PathUnderTest>>,
                               public Harness {
protected:
    void SetUp() override { use_path_under_test(std::get<1>(GetParam())); }
    void TearDown() override { restore_default_path(); }
};

TEST_P(UnconnectedSessionTest, TakesOnlyTheLocalServicesAddressAndPort)
{
    const UnconnectedCase& c = std::get<0>(GetParam());
    const auto broadcast = asio::ip::make_address_v4("127.255.255.255");
    auto gate = std::make_shared<std::promise<void>>();
    struct Release {
        std::shared_ptr<std::promise<void>> gate;
        bool done = false;
        void operator()()
        {
            if (!std::exchange(done, true))
                gate->set_value();
        }
        ~Release() { (*this)(); }
    } release{gate};

    Options o;
    if (c.lookup_pending) {
        o.local_host = "the-service";
        o.resolve_local = [answered = gate->get_future().share(), port = service_.port()](const std::string&,
                                                                                          std::uint16_t) {
            answered.wait();
            return std::optional(udp::endpoint(LOOPBACK, port));
        };
    } else {
        asio::io_context io;
        udp::socket probe(io, udp::v4());
        std::error_code ec;
        probe.connect(udp::endpoint(broadcast, service_.port()), ec);
        if (!ec)
            GTEST_SKIP() << "this system lets a UDP socket connect to " << broadcast.to_string();
        o.local_host = broadcast.to_string();
    }
    start(o);
    down(v2(R1, "open"));
    ASSERT_TRUE(eventually([&] { return sessions() == 2; }));

    Peer other_host(asio::ip::make_address_v4("127.0.0.2"), service_.port());
    Peer other_port(LOOPBACK);
    const TrafficFigures before = figures();
    std::uint64_t sent = 0;
    for (const Remote& r : {R1, pseudo_remote}) {
        const udp::endpoint session = session_endpoint(r);
        other_host.send("other host", session);
        other_port.send("other port", session);
        service_.send("not the service yet", session);
        sent += 3;
    }
    EXPECT_TRUE(eventually([&] { return figures().dropped_foreign - before.dropped_foreign == sent; }))
        << figures().dropped_foreign - before.dropped_foreign << " of " << sent;
    const auto up = relay_.receive_frame(300ms);
    EXPECT_FALSE(up) << up->data;
    EXPECT_EQ(figures().to_relay_datagrams, 0u);

    if (!c.lookup_pending)
        return;
    // Once the name is known, the service's own answers go upstream.
    release();
    const auto open = service_.receive_if([](const Received& r) { return r.data == "open"; }, 5000ms);
    ASSERT_TRUE(open);
    service_.send("pong", open->from);
    EXPECT_EQ(relay_.next_frame(), up_v2(token_, R1, "pong"));
}

INSTANTIATE_TEST_SUITE_P(Table, UnconnectedSessionTest,
                         ::testing::Combine(::testing::Values(UnconnectedCase{"lookup_pending", true},
                                                              UnconnectedCase{"connect_refused", false}),
                                            EACH_PATH),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    path_param_name(
                                        ::testing::TestParamInfo<PathUnderTest>(std::get<1>(info.param), info.index));
                         });

// A local host name that first resolves to an IPv4 address and, once a
// peer's session is open, only to an IPv6 one: the peer moves to an IPv6
// socket, its datagrams reach the service on ::1 and the service's answers
// to it go upstream.
TEST_P(DataPathFaultsTest, PeerMovesToIpv6WhenTheLocalNameComesToMeanIpv6)
{
    const auto v6_loopback = asio::ip::make_address("::1");
    Peer service6(v6_loopback);
    auto on_v6 = std::make_shared<std::atomic<bool>>(false);
    start({.local_host = "the-service",
           .resolve_local = [on_v6, v4 = udp::endpoint(LOOPBACK, service_.port()),
                             v6 = udp::endpoint(v6_loopback, service6.port())](
                                const std::string&, std::uint16_t) { return std::optional(on_v6->load() ? v6 : v4); },
           .local_lookup_refresh = 0.05});
    std::optional<Received> first;
    for (int i = 0; i < 50 && !first; ++i) {
        down(v2(R1, "first"));
        first = service_.receive_if([](const Received& r) { return r.data == "first"; }, 200ms);
    }
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->from.address().is_v4());

    on_v6->store(true);
    std::optional<Received> second;
    for (int i = 0; i < 50 && !second; ++i) {
        down(v2(R1, "second"));
        second = service6.receive_if([](const Received& r) { return r.data == "second"; }, 200ms);
    }
    ASSERT_TRUE(second) << "the peer stays on IPv4";
    EXPECT_EQ(second->from.address(), v6_loopback);
    EXPECT_EQ(second->from.port(), session_endpoint(R1, v6_loopback).port());
    service6.send("answer", second->from);
    const auto frame = relay_.receive_if([](const Received& r) { return r.data.ends_with("answer"); });
    ASSERT_TRUE(frame) << "the service's answer on IPv6 never went upstream";
    EXPECT_EQ(frame->data, up_v2(token_, R1, "answer"));

    // The peer stays open through the move, told where the service sees it
    // each time that changes, without a close: on IPv4 once connected (and
    // before, unspecified, when its first datagram came before the name's
    // first answer), then on IPv6.
    std::vector<StatusEvent> peer_events;
    for (auto& e : drain_events())
        if (std::holds_alternative<PeerOpenedEvent>(e) || std::holds_alternative<PeerClosedEvent>(e))
            peer_events.push_back(std::move(e));
    const std::string remote = R1.host() + ":" + std::to_string(R1.port);
    std::vector<StatusEvent> expected{
        PeerOpenedEvent{remote, first->from.address().to_string() + ":" + std::to_string(first->from.port())},
        PeerOpenedEvent{remote, "[::1]:" + std::to_string(second->from.port())}};
    // Opened before the name's first answer, the session was on no address
    // yet (and, with a source address of its own once the name means
    // loopback, on another socket since).
    if (peer_events.size() == 3) {
        const auto* unplaced = std::get_if<PeerOpenedEvent>(&peer_events.front());
        ASSERT_TRUE(unplaced);
        EXPECT_EQ(unplaced->remote, remote);
        EXPECT_TRUE(unplaced->seen_as.starts_with("0.0.0.0:")) << unplaced->seen_as;
        peer_events.erase(peer_events.begin());
    }
    EXPECT_EQ(peer_events, expected);
}

// A session socket that is full (every send fails with EAGAIN) on the
// io_uring backend, whose sends to one socket go unlinked: what the relay
// sends for that remote waits, none is dropped, and it reaches the local
// service in the order the relay sent it once the socket has room again. The
// session's descriptor is made to name a loopback stream whose far end is not
// read (a UDP socket on loopback is never full); the test reads it later.
class FullSessionSocketTest : public ::testing::Test, public Harness {
protected:
    void SetUp() override
    {
        if (!io_uring_refusal().empty())
            GTEST_SKIP() << "no io_uring here: " << io_uring_refusal();
    }
    RelayThatNeverReads stand_in_;
};

TEST_F(FullSessionSocketTest, DatagramsForOneRemoteKeepTheirOrder)
{
    constexpr int DATAGRAMS = 100;
    ASSERT_TRUE(stand_in_.ok());
    start({.waits = SessionWaits::per_socket, .backend = DataPathBackend::io_uring});
    // Swapped before anything was sent on it: what the backend knows of
    // the socket's room it learns from the stream.
    const int near = stand_in_.take();
    const bool swapped = on_loop([&] { return ::dup2(near, path_->ensure_session(R1).native_handle()) >= 0; });
    ::close(near);
    ASSERT_TRUE(swapped);
    for (int i = 0; i < DATAGRAMS; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "#%04d", i);
        down(v2(R1, number + std::string(500, '.')));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(on_loop([this] { return path_->counters().snapshot().to_local_datagrams; }),
              static_cast<std::uint64_t>(DATAGRAMS))
        << "the session socket never was full";

    std::string stream;
    auto numbers = [&] {
        std::vector<int> out;
        for (std::size_t at = stream.find('#'); at != std::string::npos; at = stream.find('#', at + 1))
            out.push_back(std::atoi(stream.substr(at + 1, 4).c_str()));
        return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (numbers().size() < DATAGRAMS && std::chrono::steady_clock::now() < deadline)
        stream += stand_in_.read_far(100ms);
    std::vector<int> expected(DATAGRAMS);
    for (int i = 0; i < DATAGRAMS; ++i)
        expected[i] = i;
    EXPECT_EQ(numbers(), expected);
    EXPECT_EQ(figures().dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, DataPathFaultsTest, EACH_PATH, path_param_name);
INSTANTIATE_TEST_SUITE_P(Paths, RelayStallTest, EACH_PATH, path_param_name);
INSTANTIATE_TEST_SUITE_P(Paths, UpstreamQueueRoomTest, EACH_QUEUE_PATH, path_param_name);

}  // namespace
