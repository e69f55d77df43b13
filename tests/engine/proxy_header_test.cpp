// The PROXY protocol version 2 header in front of each datagram to the local
// service: its bytes as a table, and the data path against a real local
// service that records each datagram, on every path.

#include "engine/formats/proxy_header.hpp"
#include "tests/engine/data_path_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;
using namespace qm::data_path_test;
using asio::ip::udp;

namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

const std::string SIGNATURE = bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

struct HeaderCase {
    const char* name;
    Remote remote;
    Remote public_address;
    std::string expected;
};

TEST(ProxyV2Header, BytesPinned)
{
    const HeaderCase cases[] = {
        {"Proxy",
         {{203, 0, 113, 9}, 27015},
         {{198, 51, 100, 7}, 40000},
         SIGNATURE + bytes({0x21, 0x12, 0x00, 0x0C, 203, 0, 113, 9, 198, 51, 100, 7, 0x69, 0x87, 0x9C, 0x40})},
        {"HighBytesAndPorts",
         {{255, 254, 253, 252}, 65535},
         {{1, 2, 3, 4}, 1},
         SIGNATURE + bytes({0x21, 0x12, 0x00, 0x0C, 255, 254, 253, 252, 1, 2, 3, 4, 0xFF, 0xFF, 0x00, 0x01})},
        {"PortOnlyRemote",
         {{0, 0, 0, 0}, 7},
         {{10, 0, 0, 1}, 0x1234},
         SIGNATURE + bytes({0x21, 0x12, 0x00, 0x0C, 0, 0, 0, 0, 10, 0, 0, 1, 0x00, 0x07, 0x12, 0x34})},
        // No remote address known: LOCAL, no addresses; the receiver takes
        // the datagram's own source.
        {"PseudoRemoteIsLocal", pseudo_remote, {{198, 51, 100, 7}, 40000}, SIGNATURE + bytes({0x20, 0x00, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyHeader h = proxy_v2_header(c.remote, c.public_address);
        EXPECT_EQ(std::string(h.view()), c.expected);
    }
}

const Remote A1{{127, 0, 0, 2}, 5001};
const Remote A2{{127, 0, 0, 2}, 5002};
const Remote B1{{127, 0, 0, 3}, 5001};

class ProxyHeaderPathTest : public UnderEachWaits, public Harness {
protected:
    // The tunnel's public address as the harness's path knows it: the relay.
    Remote public_address() const { return Remote{{127, 0, 0, 1}, relay_.port()}; }
    std::string framed(const Remote& remote, const std::string& payload) const
    {
        return std::string(proxy_v2_header(remote, public_address()).view()) + payload;
    }
};

// Several remotes (a run of datagrams for one of them, sent in one go), each
// datagram with its own remote's header and the payload whole behind it; the
// answers reach the relay as the service sent them, and the figures count
// payload bytes alone.
TEST_P(ProxyHeaderPathTest, EachDatagramCarriesItsRemotesHeader)
{
    start({.proxy_header = true});
    const std::vector<std::pair<Remote, std::string>> sends = {
        {A1, "a1-first"}, {A1, "a1-second"}, {A1, "a1-third"}, {A2, "a2"}, {B1, std::string(1200, 'b')}};
    for (const auto& [remote, payload] : sends)
        down(v2(remote, payload));
    std::size_t payload_bytes = 0;
    std::vector<Received> got;
    for (const auto& [remote, payload] : sends) {
        auto r = service_.receive();
        ASSERT_TRUE(r) << "waiting for " << payload.substr(0, 16);
        EXPECT_EQ(r->data, framed(remote, payload));
        payload_bytes += payload.size();
        got.push_back(*r);
    }
    for (std::size_t i : {4u, 3u, 0u}) {
        service_.send("re " + std::to_string(i), got[i].from);
        EXPECT_EQ(relay_.next_frame(), up_v2("tok", sends[i].first, "re " + std::to_string(i)));
    }
    // Counted once each send returned, which may be after the service had it.
    EXPECT_TRUE(eventually([&] { return figures().to_local_datagrams == sends.size(); }));
    EXPECT_EQ(figures().to_local_bytes, payload_bytes);
    EXPECT_EQ(figures().dropped_send_failed, 0u);
}

// Datagrams without a remote address get the LOCAL header; with the setting
// off, nothing goes in front of any payload.
TEST_P(ProxyHeaderPathTest, PseudoRemoteAndOff)
{
    struct Case {
        const char* name;
        bool on;
        std::string down;
        std::string expected;
    };
    const Case cases[] = {
        {"PseudoV1", true, "QMD|p", SIGNATURE + bytes({0x20, 0x00, 0x00, 0x00}) + "p"},
        {"PseudoUnframed", true, "plain", SIGNATURE + bytes({0x20, 0x00, 0x00, 0x00}) + "plain"},
        {"OffV2", false, v2(A1, "a1"), "a1"},
        {"OffPseudo", false, "QMD|p", "p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start({.proxy_header = c.on});
        h.down(c.down);
        auto r = h.service_.receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, c.expected);
        h.service_.send("answer", r->from);
        auto up = h.relay_.receive_frame();
        ASSERT_TRUE(up);
        EXPECT_TRUE(up->data.ends_with("answer")) << up->data;
    }
}

// The largest payload that fits one datagram with the header in front goes
// whole; one byte more is dropped, counted as a failed send.
TEST_P(ProxyHeaderPathTest, APayloadTooLongWithTheHeaderIsDropped)
{
    start({.proxy_header = true});
    const std::string fits(MAX_DATAGRAM - PROXY_V2_IPV4_SIZE, 'f');
    const std::string too_long(MAX_DATAGRAM - PROXY_V2_IPV4_SIZE + 1, 't');
    down(v2(A1, too_long));
    down(v2(A1, fits));
    auto r = service_.receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, framed(A1, fits));
    EXPECT_TRUE(eventually([&] { return figures().to_local_datagrams == 1; }));
    EXPECT_EQ(figures().to_local_bytes, fits.size());
    EXPECT_EQ(figures().dropped_send_failed, 1u);
}

// Datagrams held until the local name resolves go with their header.
TEST_P(ProxyHeaderPathTest, HeldUntilTheNameResolves)
{
    auto answer = std::make_shared<std::promise<void>>();
    const auto service_port = service_.port();
    start({.local_host = "the-service",
           .resolve_local =
               [ready = answer->get_future().share(), service_port](const std::string&, std::uint16_t) {
                   ready.wait();
                   return std::optional(udp::endpoint(LOOPBACK, service_port));
               },
           .proxy_header = true});
    down(v2(A1, "held"));
    ASSERT_TRUE(eventually([&] { return has_session(A1); }));
    answer->set_value();
    auto r = service_.receive_if([](const Received& d) { return d.data.ends_with("held"); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, framed(A1, "held"));
    EXPECT_TRUE(eventually([&] { return figures().to_local_bytes == 4; }));
}

INSTANTIATE_TEST_SUITE_P(Paths, ProxyHeaderPathTest, EACH_PATH, path_param_name);

}  // namespace
