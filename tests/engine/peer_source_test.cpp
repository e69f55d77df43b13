// Each remote IP's own source address at a local service on loopback: the
// mapping as a table, the addresses held while an IP has sessions, and the
// data path against a real local service that records each datagram's source.

#include "engine/data_path/peer_sources.hpp"
#include "tests/common/under_wine.hpp"
#include "tests/engine/data_path_harness.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_map>
#include <utility>

using namespace qm;
using namespace qm::data_path_test;
using asio::ip::udp;

namespace {

constexpr std::uint32_t ip4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

Remote remote_of(std::uint32_t ip, std::uint16_t port)
{
    return Remote{{static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                   static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)},
                  port};
}

std::uint32_t host_of(const udp::endpoint& endpoint)
{
    return endpoint.address().is_v4() ? endpoint.address().to_v4().to_uint() : 0;
}

// Two remote IPs that prefer one address, found by a search over a bounded
// range (a 24-bit hash collides within a few thousand inputs).
std::pair<std::uint32_t, std::uint32_t> colliding_ips()
{
    std::unordered_map<std::uint32_t, std::uint32_t> by_address;
    for (std::uint32_t ip = ip4(198, 18, 0, 0); ip < ip4(198, 20, 0, 0); ++ip) {
        const auto [it, fresh] = by_address.emplace(preferred_peer_source(ip, LOOPBACK_DEFAULT), ip);
        if (!fresh)
            return {it->second, ip};
    }
    ADD_FAILURE() << "no two IPs of 198.18.0.0/15 prefer one address";
    return {0, 0};
}

// A remote IP that prefers `address` while the service is on 127.0.0.1,
// found by a search over the IPs from 10.0.0.0 up (about 2^24 tries
// expected; bounded by the whole space).
std::uint32_t ip_that_prefers(std::uint32_t address)
{
    std::uint32_t ip = ip4(10, 0, 0, 0);
    do {
        if (preferred_peer_source(ip, LOOPBACK_DEFAULT) == address)
            return ip;
    } while (++ip != ip4(10, 0, 0, 0));
    ADD_FAILURE() << "no IP prefers that address";
    return 0;
}

}  // namespace

// The mapping is fixed: these pinned values are what every run gives, so a
// ban at the local server still names the same peer after a restart.
TEST(PreferredPeerSource, PinnedAndNeverExcluded)
{
    const struct {
        std::uint32_t remote;
        std::uint32_t service;
        std::uint32_t source;
    } cases[] = {
        {ip4(203, 0, 113, 9), LOOPBACK_DEFAULT, ip4(127, 109, 95, 190)},
        {ip4(203, 0, 113, 10), LOOPBACK_DEFAULT, ip4(127, 228, 1, 69)},  // the next IP lands far away
        {ip4(127, 0, 0, 2), LOOPBACK_DEFAULT, ip4(127, 204, 181, 33)},
        {ip4(127, 0, 0, 3), LOOPBACK_DEFAULT, ip4(127, 29, 96, 218)},
        {ip4(255, 255, 255, 255), LOOPBACK_DEFAULT, ip4(127, 103, 104, 130)},
        // 0.0.0.0 hashes to 127.0.0.0: up past it and past 127.0.0.1.
        {ip4(0, 0, 0, 0), LOOPBACK_DEFAULT, ip4(127, 0, 0, 2)},
        // A service on the address a remote prefers moves the remote up.
        {ip4(203, 0, 113, 9), ip4(127, 109, 95, 190), ip4(127, 109, 95, 191)},
        {ip4(0, 0, 0, 0), ip4(127, 0, 0, 2), ip4(127, 0, 0, 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preferred_peer_source(c.remote, c.service), c.source);

    const struct {
        std::uint32_t address;
        bool excluded;
    } excluded[] = {
        {ip4(127, 0, 0, 0), true},  {ip4(127, 255, 255, 255), true}, {ip4(127, 0, 0, 1), true},
        {ip4(127, 0, 0, 5), true},  // the service's own, below
        {ip4(127, 0, 0, 2), false}, {ip4(127, 84, 3, 17), false},    {ip4(127, 255, 255, 254), false},
    };
    for (const auto& c : excluded)
        EXPECT_EQ(excluded_peer_source(c.address, ip4(127, 0, 0, 5)), c.excluded) << std::hex << c.address;

    // Over a spread of remotes: always in 127.0.0.0/8, never excluded, and
    // neighbouring IPs far apart (not one address for a whole block).
    std::set<std::uint32_t> seen;
    for (std::uint32_t i = 0; i < 4096; ++i) {
        const std::uint32_t remote = ip4(192, 0, 2, 0) + i * 977;
        for (const std::uint32_t service : {LOOPBACK_DEFAULT, ip4(127, 0, 0, 5), ip4(127, 200, 1, 1)}) {
            const std::uint32_t source = preferred_peer_source(remote, service);
            ASSERT_TRUE(is_loopback_v4(source)) << std::hex << source;
            ASSERT_FALSE(excluded_peer_source(source, service)) << std::hex << source;
        }
        seen.insert(preferred_peer_source(remote, LOOPBACK_DEFAULT));
    }
    EXPECT_GT(seen.size(), 4000u);
}

// Addresses are held per remote IP while it has sessions: every session of
// one IP has its address, a second IP that prefers the same one takes the
// next free one up, and an IP's last session frees its address.
TEST(PeerSources, HeldPerIpWhileItHasSessionsAndNeverShared)
{
    const auto [first, second] = colliding_ips();
    const std::uint32_t preferred = preferred_peer_source(first, LOOPBACK_DEFAULT);
    ASSERT_EQ(preferred_peer_source(second, LOOPBACK_DEFAULT), preferred);

    PeerSources sources;
    EXPECT_EQ(sources.claim(first), preferred);
    EXPECT_EQ(sources.claim(first), preferred) << "a second port of the same IP";
    EXPECT_EQ(sources.claim(second), next_loopback(preferred)) << "the next address up";
    EXPECT_EQ(sources.held(second), next_loopback(preferred));

    // One of the first IP's two sessions closes: it keeps its address.
    sources.release(first);
    EXPECT_EQ(sources.held(first), preferred);
    // Its last one closes: the address is free, and the second IP keeps its own.
    sources.release(first);
    EXPECT_EQ(sources.held(first), 0u);
    EXPECT_EQ(sources.held(second), next_loopback(preferred));
    EXPECT_EQ(sources.claim(first), preferred) << "free again, and the same after a return";

    // The wrap at the top of 127.0.0.0/8 skips the broadcast and network
    // addresses and 127.0.0.1.
    EXPECT_EQ(next_loopback(ip4(127, 255, 255, 255)), ip4(127, 0, 0, 0));

    // The service moving onto an address an IP holds moves that IP up.
    sources.set_service(preferred);
    EXPECT_NE(sources.held(first), preferred);
    EXPECT_FALSE(excluded_peer_source(sources.held(first), preferred));
    EXPECT_NE(sources.held(first), sources.held(second));
}

// The data path against a real local service that records each datagram's
// source, on every path.
class PeerSourceTest : public UnderEachWaits, public Harness {
protected:
    // Sends one datagram from each remote through the relay and gives the
    // source each reached the local service from, by payload.
    std::map<std::string, udp::endpoint> sources_seen(Peer& service,
                                                      const std::vector<std::pair<Remote, std::string>>& sends)
    {
        for (const auto& [remote, payload] : sends)
            down(v2(remote, payload));
        std::map<std::string, udp::endpoint> from;
        for (std::size_t i = 0; i < sends.size(); ++i) {
            auto r = service.receive();
            if (!r)
                break;
            from[r->data] = r->from;
        }
        EXPECT_EQ(from.size(), sends.size());
        return from;
    }
};

const Remote A1{{127, 0, 0, 2}, 5001};
const Remote A2{{127, 0, 0, 2}, 5002};
const Remote B1{{127, 0, 0, 3}, 5001};

TEST_P(PeerSourceTest, EachRemoteIpReachesTheServiceFromItsOwnAddress)
{
    if (qm::test::running_under_wine())
        GTEST_SKIP() << "wine sends from 127.0.0.1 what a socket bound to another loopback address sends";
    start();
    auto from = sources_seen(service_, {{A1, "a1"}, {A2, "a2"}, {B1, "b1"}});
    // Every port of one remote IP from one address, each from its own port;
    // the other IP from another address; none from 127.0.0.1.
    EXPECT_EQ(from["a1"].address(), from["a2"].address());
    EXPECT_NE(from["a1"].port(), from["a2"].port());
    EXPECT_NE(from["a1"].address(), from["b1"].address());
    for (const auto& [payload, source] : from) {
        EXPECT_TRUE(is_loopback_v4(host_of(source))) << payload << " from " << source;
        EXPECT_NE(source.address(), LOOPBACK) << payload;
    }
    EXPECT_EQ(host_of(from["a1"]), preferred_peer_source(ip4(127, 0, 0, 2), LOOPBACK_DEFAULT));
    EXPECT_EQ(host_of(from["b1"]), preferred_peer_source(ip4(127, 0, 0, 3), LOOPBACK_DEFAULT));
    // What the path says each session is seen as is what the service saw.
    for (const auto& [remote, payload] : {std::pair{A1, "a1"}, {A2, "a2"}, {B1, "b1"}})
        EXPECT_EQ(on_loop([&] { return path_->session_local_endpoint(remote); }), from[payload]) << payload;

    // The answers to each reach the relay with their own remote.
    for (const auto& [remote, payload] : {std::pair{B1, "b1"}, {A2, "a2"}, {A1, "a1"}}) {
        service_.send(std::string("re ") + payload, from[payload]);
        EXPECT_EQ(relay_.next_frame(), up_v2("tok", remote, std::string("re ") + payload));
    }

    // The pseudo remote's session keeps the shared source.
    down("QMD|p");
    auto pseudo = service_.receive();
    ASSERT_TRUE(pseudo);
    EXPECT_EQ(pseudo->from.address(), LOOPBACK);
    EXPECT_EQ(figures().peer_source_refused, 0);
}

TEST_P(PeerSourceTest, SharedKeepsTheOneSourceForAll)
{
    start({.per_ip_sources = false});
    const auto from = sources_seen(service_, {{A1, "a1"}, {A2, "a2"}, {B1, "b1"}});
    for (const auto& [payload, source] : from)
        EXPECT_EQ(source.address(), LOOPBACK) << payload;
    EXPECT_EQ(from.size(), 3u);
}

TEST_P(PeerSourceTest, TwoIpsThatPreferOneAddressDoNotShareIt)
{
    if (qm::test::running_under_wine())
        GTEST_SKIP() << "wine sends from 127.0.0.1 what a socket bound to another loopback address sends";
    const auto [first, second] = colliding_ips();
    start();
    auto from = sources_seen(service_, {{remote_of(first, 1), "first"}, {remote_of(second, 1), "second"}});
    const std::uint32_t preferred = preferred_peer_source(first, LOOPBACK_DEFAULT);
    EXPECT_EQ(host_of(from["first"]), preferred);
    EXPECT_EQ(host_of(from["second"]), next_loopback(preferred));
    service_.send("to second", from["second"]);
    EXPECT_EQ(relay_.next_frame(), up_v2("tok", remote_of(second, 1), "to second"));
}

// A service on an address a remote prefers never sees that address as a
// source: the remote is moved up past it. Both on 127.0.0.5 and on the very
// address the remote would otherwise get.
TEST_P(PeerSourceTest, TheServicesOwnAddressIsNeverASource)
{
    if (qm::test::running_under_wine())
        GTEST_SKIP() << "wine sends from 127.0.0.1 what a socket bound to another loopback address sends";
    for (const std::uint32_t service_ip : {ip4(127, 0, 0, 5), ip4(127, 16, 27, 236)}) {
        SCOPED_TRACE(asio::ip::address_v4(service_ip).to_string());
        const std::uint32_t remote_ip = ip_that_prefers(service_ip);
        Peer service{asio::ip::address(asio::ip::address_v4(service_ip))};
        Harness h;
        h.start({.local_host = asio::ip::address_v4(service_ip).to_string(), .local_port = service.port()});
        h.down(v2(remote_of(remote_ip, 9), "x"));
        auto r = service.receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(host_of(r->from), next_loopback(service_ip));
        service.send("back", r->from);
        EXPECT_EQ(h.relay_.next_frame(), up_v2("tok", remote_of(remote_ip, 9), "back"));
    }
}

// A local host name that comes to resolve to loopback gives the sessions
// opened before it their own addresses then.
TEST_P(PeerSourceTest, ANameThatResolvesToLoopbackCountsThen)
{
    if (qm::test::running_under_wine())
        GTEST_SKIP() << "wine sends from 127.0.0.1 what a socket bound to another loopback address sends";
    auto answer = std::make_shared<std::promise<void>>();
    const auto service_port = service_.port();
    start({.local_host = "the-service",
           .resolve_local = [ready = answer->get_future().share(), service_port](const std::string&, std::uint16_t) {
               ready.wait();
               return std::optional(udp::endpoint(LOOPBACK, service_port));
           }});
    down(v2(A1, "held"));
    ASSERT_TRUE(eventually([&] { return has_session(A1); }));
    answer->set_value();
    auto r = service_.receive_if([](const Received& d) { return d.data == "held"; });
    ASSERT_TRUE(r);
    EXPECT_EQ(host_of(r->from), preferred_peer_source(ip4(127, 0, 0, 2), LOOPBACK_DEFAULT));
    service_.send("back", r->from);
    EXPECT_EQ(relay_.next_frame(), up_v2("tok", A1, "back"));
}

INSTANTIATE_TEST_SUITE_P(Waits, PeerSourceTest, EACH_PATH, path_param_name);
