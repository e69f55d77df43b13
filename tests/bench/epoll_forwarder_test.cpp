// The benchmark's forwarder does per datagram what the data path must: the
// checks, the framing, a session per remote, the HELLOs, the cap and the
// sweep. A forwarder that skipped one would be a yardstick too short.

#include "bench/epoll_forwarder.hpp"

#include "tests/engine/data_path_harness.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace bench {
namespace {

using namespace qm::data_path_test;
using qm::pseudo_remote;
using qm::Remote;

// A forwarder between a test socket that plays the relay and one that plays
// the local service.
class ForwarderTest : public ::testing::Test {
protected:
    void start(double idle = 90, double sweep_period = 5, std::size_t max_sessions = 0)
    {
        ForwarderConfig config;
        config.relay_port = relay_.port();
        config.local_port = service_.port();
        config.token_b = "tok";
        config.hello_interval = 60;  // one HELLO at the start
        config.session_idle_sec = idle;
        config.sweep_period = sweep_period;
        config.max_sessions = max_sessions;
        forwarder_ = std::make_unique<EpollForwarder>(config);
    }
    udp::endpoint forwarder_endpoint() const { return udp::endpoint(LOOPBACK, forwarder_->port()); }
    void down(const std::string& datagram) { relay_.send(datagram, forwarder_endpoint()); }
    void reply(const Received& to, const std::string& payload) { service_.send(payload, to.from); }

    template <typename Pred> static bool eventually(Pred pred)
    {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!pred() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return pred();
    }

    Peer relay_;
    Peer service_;
    std::unique_ptr<EpollForwarder> forwarder_;
};

TEST_F(ForwarderTest, SendsAHelloAtOnce)
{
    start();
    auto hello = relay_.receive_if([](const Received& r) { return r.data.starts_with(qm::HELLO_PREFIX); });
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data, "QMHELLO|tok");
    EXPECT_TRUE(eventually([&] { return forwarder_->hellos() == 1; }));
}

TEST_F(ForwarderTest, FramesV1UntilTheRelaySendsAFullV2Header)
{
    start();
    down("QMD|abc");
    auto pseudo = service_.receive();
    ASSERT_TRUE(pseudo);
    EXPECT_EQ(pseudo->data, "abc");
    reply(*pseudo, "v1 answer");
    EXPECT_EQ(relay_.next_frame(), "QMU|tok|v1 answer");

    // Ten bytes: switches, forwards nothing, opens no session.
    down(v2(R1, ""));
    EXPECT_TRUE(eventually([&] { return forwarder_->use_v2(); }));
    EXPECT_FALSE(service_.receive(200ms));
    EXPECT_EQ(forwarder_->session_count(), 1u);
    reply(*pseudo, "v2 answer");
    EXPECT_EQ(relay_.next_frame(), up_v2("tok", pseudo_remote, "v2 answer"));
}

TEST_F(ForwarderTest, EachRemoteHasASocketOfItsOwnAndItsAnswersCarryIt)
{
    start();
    down("QMD|p");
    auto pseudo = service_.receive();
    ASSERT_TRUE(pseudo);
    down(v2(R1, "a1"));
    down(v2(R2, "b1"));
    down(v2(R1, "a2"));
    down(v2(pseudo_remote, "p2"));
    std::map<std::string, Received> got;
    for (int i = 0; i < 4; ++i) {
        auto r = service_.receive();
        ASSERT_TRUE(r);
        got[r->data] = *r;
    }
    EXPECT_EQ(got["a1"].from, got["a2"].from);
    EXPECT_NE(got["a1"].from, got["b1"].from);
    EXPECT_EQ(got["p2"].from, pseudo->from);
    EXPECT_EQ(forwarder_->session_count(), 3u);

    reply(got["b1"], "to b");
    EXPECT_EQ(relay_.next_frame(), up_v2("tok", R2, "to b"));
    reply(got["a1"], "to a");
    EXPECT_EQ(relay_.next_frame(), up_v2("tok", R1, "to a"));
}

// Whatever arrives from a sender other than the relay or the local service,
// or is too short to be a frame, goes nowhere and opens nothing.
TEST_F(ForwarderTest, DropsWhatNeitherTheRelayNorTheServiceSent)
{
    start();
    down(v2(R1, "open"));
    auto opened = service_.receive();
    ASSERT_TRUE(opened);
    const auto before = forwarder_->figures();

    Peer stranger(asio::ip::make_address_v4("127.0.0.2"));
    struct Case {
        const char* what;
        Peer& from;
        std::string datagram;
        udp::endpoint to;
    };
    const Case cases[] = {
        {"a v2 frame from another host", stranger, v2(R2, "spoof"), forwarder_endpoint()},
        {"a v1 frame from another host", stranger, "QMD|spoof", forwarder_endpoint()},
        {"nine bytes of v2 from the relay", relay_, "QMD2" + std::string(5, '\1'), forwarder_endpoint()},
        {"an empty v1 frame from the relay", relay_, "QMD|", forwarder_endpoint()},
        {"a stranger to a session socket", stranger, "not the service", opened->from},
        {"the relay to a session socket", relay_, "not the service either", opened->from},
    };
    for (const auto& c : cases)
        c.from.send(c.datagram, c.to);

    EXPECT_FALSE(service_.receive(300ms));
    EXPECT_FALSE(relay_.receive_frame(300ms));
    const auto after = forwarder_->figures();
    // Those to the connected session socket the system drops itself.
    EXPECT_EQ(after.dropped_foreign - before.dropped_foreign, 2u);
    EXPECT_EQ(after.dropped_malformed - before.dropped_malformed, 2u);
    EXPECT_EQ(after.sessions_opened, before.sessions_opened);
}

TEST_F(ForwarderTest, AFullTableGivesTheLeastRecentSessionsPlace)
{
    start(90, 5, 2);  // the pseudo remote's session and one more
    down(v2(R1, "a"));
    ASSERT_TRUE(service_.receive());
    down(v2(R2, "b"));
    auto b = service_.receive();
    ASSERT_TRUE(b);
    EXPECT_EQ(forwarder_->session_count(), 2u);
    EXPECT_EQ(forwarder_->figures().sessions_evicted, 1u);
    reply(*b, "to b");
    EXPECT_EQ(relay_.next_frame(), up_v2("tok", R2, "to b"));
}

TEST_F(ForwarderTest, TheSweepClosesIdleSessions)
{
    start(0.2, 0.1);
    down(v2(R1, "a"));
    ASSERT_TRUE(service_.receive());
    // The pseudo remote's session too: idle from the start.
    EXPECT_TRUE(eventually([&] { return forwarder_->session_count() == 0; }));
    down(v2(R1, "again"));
    EXPECT_TRUE(service_.receive());
    EXPECT_EQ(forwarder_->figures().sessions_opened, 3u);
}

}  // namespace
}  // namespace bench
