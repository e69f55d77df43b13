// Datagram batches through real sockets on loopback: what one side sends
// from a batch is what the other side's batch takes in, addressed or
// connected, with the sender's address; an empty socket says would_block; a
// datagram the local service refused comes back as a refusal.

#include "engine/io/message_batch.hpp"
#include "platform/socket_error.hpp"
#include "tests/common/under_wine.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Port 0 makes the system pick a free port, so tests running side by side do not collide. The
// chosen port is read back with local_endpoint().
udp::socket loopback_socket(asio::io_context& io)
{
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The batch works on the native handle, so the socket itself must be non-blocking for an empty
    // one to answer would_block instead of hanging.
    s.non_blocking(true);
    return s;
}

// Receives until `want` datagrams came or an error other than would_block;
// bounded by two seconds.
std::size_t receive_all(qm::MessageBatch& batch, udp::socket& s, std::size_t want, std::error_code& ec)
{
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::size_t got = 0;
    while (got < want && Clock::now() < deadline) {
        got = batch.receive(s.native_handle(), want, ec);
        // Any other error ends the loop at once and stays in ec, which is where the refusal test
        // reads it.
        if (got == 0 && ec != asio::error::would_block && ec != asio::error::try_again)
            return 0;
        if (got == 0) {
            std::error_code ignored;
            // In asio a wait on a socket in non-blocking mode returns at once, so the mode is
            // switched off for the wait. It must be back on before the next receive.
            s.non_blocking(false, ignored);
            s.wait(udp::socket::wait_read, ignored);
            s.non_blocking(true, ignored);
        }
    }
    return got;
}

struct BatchCase {
    const char* name;
    bool connected;  // the sender is connected: its slots carry no address
    std::vector<std::string> datagrams;
};

class MessageBatchRoundTrip : public ::testing::TestWithParam<BatchCase> {};

TEST_P(MessageBatchRoundTrip, WhatIsSentIsWhatIsReceived)
{
    const BatchCase& c = GetParam();
    asio::io_context io;
    udp::socket sender = loopback_socket(io), receiver = loopback_socket(io);
    udp::endpoint to = receiver.local_endpoint();
    if (c.connected)
        sender.connect(to);
    // A copy, because the test parameter is const and the batch is given pointers to writable
    // data. The vector is not resized afterwards, so those pointers stay valid through the send.
    std::vector<std::string> datagrams = c.datagrams;
    const std::size_t n = datagrams.size();

    qm::MessageBatch out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string& d = datagrams[i];
        if (c.connected)
            out.set(i, d.data(), d.size());
        else
            out.set(i, d.data(), d.size(), to.data(), static_cast<socklen_t>(to.size()));
    }
    std::error_code ec;
    ASSERT_EQ(out.send(sender.native_handle(), n, ec), n) << ec.message();

    // 256 bytes hold the longest datagram in the table, which has 200.
    std::vector<std::array<char, 256>> buffers(n);
    // sockaddr_in6 is larger than sockaddr_in, so an IPv4 source address fits with room to spare.
    std::vector<sockaddr_in6> sources(n);
    qm::MessageBatch in(n + 1);  // room for more than came
    for (std::size_t i = 0; i < n; ++i)
        in.set(i, buffers[i].data(), buffers[i].size(), &sources[i], sizeof sources[i]);
    std::array<char, 8> spare;
    in.set(n, spare.data(), spare.size());
    std::size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    // One call may hand over fewer than were sent; the slots already filled
    // are kept by receiving into the rest.
    while (got < n && Clock::now() < deadline) {
        // Slot 0 of this batch stands for datagram number got. With n = 3 and got = 1 it has two
        // slots, which fill buffers 1 and 2.
        qm::MessageBatch rest(n - got);
        for (std::size_t i = got; i < n; ++i)
            rest.set(i - got, buffers[i].data(), buffers[i].size(), &sources[i], sizeof sources[i]);
        const std::size_t now = receive_all(rest, receiver, n - got, ec);
        ASSERT_FALSE(now == 0 && ec != asio::error::would_block && ec != asio::error::try_again) << ec.message();
        // Lengths belong to this batch and go away with it, so the contents are checked inside the
        // loop. The explicit length also lets an empty datagram compare as an empty string.
        for (std::size_t i = 0; i < now; ++i)
            EXPECT_EQ(std::string(buffers[got + i].data(), rest.length(i)), c.datagrams[got + i]) << got + i;
        got += now;
    }
    // The addresses below are only meaningful for slots that were filled, so a shortfall stops the
    // test here.
    ASSERT_EQ(got, n);
    for (std::size_t i = 0; i < n; ++i) {
        sockaddr_in from{};
        // Copying the leading bytes out reads the IPv4 form without accessing the object through a
        // pointer of the wrong type.
        std::memcpy(&from, &sources[i], sizeof from);
        EXPECT_EQ(from.sin_family, AF_INET) << i;
        // sin_port is in network byte order and asio's port() in host order, hence ntohs.
        EXPECT_EQ(ntohs(from.sin_port), sender.local_endpoint().port()) << i;
    }
}

// The empty datagram sits between two others on purpose: it counts as a message and must not be
// taken for the end of the data.
INSTANTIATE_TEST_SUITE_P(Table, MessageBatchRoundTrip,
                         ::testing::Values(BatchCase{"addressed", false, {"one", "", "three"}},
                                           BatchCase{"connected", true, {"a", std::string(200, 'b')}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageBatch, AnEmptySocketWouldBlock)
{
    asio::io_context io;
    udp::socket s = loopback_socket(io);
    std::array<char, 64> buffer;
    qm::MessageBatch batch(1);
    batch.set(0, buffer.data(), buffer.size());
    std::error_code ec;
    EXPECT_EQ(batch.receive(s.native_handle(), 1, ec), 0u);
    EXPECT_TRUE(ec == asio::error::would_block || ec == asio::error::try_again) << ec.message();
}

TEST(MessageBatch, ADatagramToAClosedPortComesBackAsARefusal)
{
    if (qm::test::running_under_wine())
        GTEST_SKIP() << "wine reports no refused datagram";
    asio::io_context io;
    udp::endpoint closed;
    {
        // Binding and closing a socket yields a port number that was free a moment ago and has no
        // listener now.
        udp::socket gone = loopback_socket(io);
        closed = gone.local_endpoint();
    }
    udp::socket session = loopback_socket(io);
    // The connection matters: the system reports a refusal to a UDP socket that is connected to
    // the refusing address.
    session.connect(closed);
    std::string payload = "hello";
    qm::MessageBatch out(1);
    out.set(0, payload.data(), payload.size());
    std::error_code ec;
    // The send itself succeeds, as the refusal only comes back afterwards and shows up on the
    // receive.
    ASSERT_EQ(out.send(session.native_handle(), 1, ec), 1u) << ec.message();

    std::array<char, 64> buffer;
    qm::MessageBatch in(1);
    in.set(0, buffer.data(), buffer.size());
    EXPECT_EQ(receive_all(in, session, 1, ec), 0u);
    EXPECT_TRUE(qm::is_refused(ec)) << ec.message();
}

}  // namespace
