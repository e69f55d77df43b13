// The relay's warning as its watch says it, on a real UDP socket that sends
// to loopback ports where nothing listens: refusals start it, a HELLO that
// goes unrefused ends it, a failed lookup joins it, and a move with the
// lookup answer that brought it ends it in one event.

#include "engine/data_path/relay_watch.hpp"
#include "tests/common/udp_peer.hpp"

#include <asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

using asio::ip::udp;

// A relay socket of the test's own, unconnected, on 127.0.0.1.
class RelaySocket {
public:
    RelaySocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~RelaySocket() { ::close(fd_); }
    RelaySocket(const RelaySocket&) = delete;
    RelaySocket& operator=(const RelaySocket&) = delete;

    int fd() const { return fd_; }
    void send_to(const udp::endpoint& to) const
    {
        ASSERT_EQ(::sendto(fd_, "HELLO", 5, 0, to.data(), static_cast<socklen_t>(to.size())), 5);
    }
    // Sends to an address that refuses, and waits (bounded) until the
    // refusal is in the socket's error queue.
    void send_refused(const udp::endpoint& to) const
    {
        send_to(to);
        pollfd error{fd_, 0, 0};
        ASSERT_EQ(::poll(&error, 1, 5000), 1) << "no refusal came back";
        ASSERT_TRUE(error.revents & POLLERR);
    }

private:
    int fd_;
};

// A port on 127.0.0.1 where nothing listens (a socket's, closed again).
udp::endpoint refusing_address()
{
    UdpPeer gone;
    const auto port = gone.port();
    gone.close();
    return {asio::ip::address_v4::loopback(), port};
}

std::string line(const WarningEvent& w)
{
    return (w.holds ? "holds " : "ended ") + w.message;
}

TEST(RelayWatch, RefusalsLookupFailuresAndAMoveMakeOneWarning)
{
    const udp::endpoint old_relay = refusing_address();
    const std::string refused = "Relay " + old_relay.address().to_string() + ":" + std::to_string(old_relay.port()) +
                                " refuses the HELLOs (port unreachable)";
    const std::string lookup = "Relay lookup failed (no answer); the tunnel stays at 127.0.0.1";
    std::vector<std::string> said;
    RelaySocket socket;
    RelayWatch watch(socket.fd(), old_relay, [&](StatusEvent e) {
        const auto& w = std::get<WarningEvent>(e);
        EXPECT_EQ(w.trouble, Trouble::relay);
        said.push_back(line(w));
    });

    watch.hello_due();  // nothing sent yet: nothing refused
    EXPECT_TRUE(said.empty());
    socket.send_refused(old_relay);
    watch.hello_due();
    socket.send_refused(old_relay);
    watch.hello_due();  // still refused: nothing new to say
    EXPECT_EQ(said, (std::vector<std::string>{"holds " + refused}));

    watch.lookup_failed("no answer");
    watch.lookup_failed("no answer");  // the same again: nothing new
    EXPECT_EQ(said.back(), "holds " + refused + ". " + lookup);
    EXPECT_EQ(said.size(), 2u);

    // Refusals of an address the relay is not at do not count.
    const udp::endpoint other = refusing_address();
    const udp::endpoint new_relay{asio::ip::make_address_v4("127.0.0.2"), old_relay.port()};
    watch.move(new_relay);
    socket.send_refused(other);
    watch.lookup_answered();
    EXPECT_EQ(said.back(), "ended Relay 127.0.0.2:" + std::to_string(new_relay.port()) +
                               " takes the HELLOs again, and its lookup answers again");
    watch.hello_due();
    EXPECT_EQ(said.size(), 3u);
    EXPECT_FALSE(watch.holds());
}

TEST(RelayWatch, AHelloThatGoesUnrefusedEndsIt)
{
    const udp::endpoint relay = refusing_address();
    std::vector<std::string> said;
    RelaySocket socket;
    RelayWatch watch(socket.fd(), relay, [&](StatusEvent e) { said.push_back(line(std::get<WarningEvent>(e))); });
    socket.send_refused(relay);
    watch.hello_due();
    ASSERT_TRUE(watch.holds());
    // The relay listens again: the next HELLO gets through.
    UdpPeer back("127.0.0.1", relay.port());
    socket.send_to(relay);
    watch.hello_due();
    EXPECT_FALSE(watch.holds());
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "ended Relay 127.0.0.1:" + std::to_string(relay.port()) + " takes the HELLOs again");
}

}  // namespace
