// The session socket the loop does not watch, against real sockets on
// loopback: its calls, its errors as values, and its waits, which end when
// the socket is ready, closed or gone, or the task cancelled.

#include "engine/io/plain_udp_socket.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace qm;
using namespace std::chrono_literals;
using asio::ip::udp;

namespace {

const auto LOOPBACK = asio::ip::address_v4::loopback();

// One socket goes through its whole life in order: unopened, opened and bound, connected, its peer
// gone, closed. Each step relies on the state the one before left, so the steps can't be
// reordered. The loop is never run here; every call is synchronous.
TEST(PlainUdpSocket, SendsReceivesAndReportsErrorsAsValues)
{
    asio::io_context io;
    // Port 0 lets the system pick a free port, so the test can't clash with a port already in use.
    udp::socket peer(io, udp::endpoint(LOOPBACK, 0));
    PlainUdpSocket socket(io.get_executor());
    std::error_code ec;
    EXPECT_FALSE(socket.is_open());
    socket.send(asio::buffer(std::string("x")), 0, ec);
    EXPECT_EQ(ec, asio::error::bad_descriptor);

    socket.open(udp::v4(), ec);
    // ec still holds bad_descriptor from the send above, so this passes only if a successful open
    // clears it.
    ASSERT_FALSE(ec) << ec.message();
    socket.bind(udp::endpoint(LOOPBACK, 0), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Without this, the recv further down, made with nothing waiting, would block instead of
    // returning an error.
    socket.non_blocking(true, ec);
    ASSERT_FALSE(ec) << ec.message();
    const udp::endpoint bound = socket.local_endpoint(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(bound.address(), LOOPBACK);
    EXPECT_NE(bound.port(), 0);

    // Unconnected, then connected: the peer sees both from the bound port.
    EXPECT_EQ(socket.send_to(asio::buffer(std::string("to")), peer.local_endpoint(), 0, ec), 2u);
    EXPECT_FALSE(ec) << ec.message();
    // send names no destination, so it needs the connection. It also lets the system report a
    // refusal by the peer's port on this socket.
    socket.connect(peer.local_endpoint(), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(socket.send(asio::buffer(std::string("send")), 0, ec), 4u);
    EXPECT_FALSE(ec) << ec.message();
    for (const std::string expected : {"to", "send"}) {
        std::string data(16, '\0');
        udp::endpoint from;
        // The 16-byte buffer is cut to the length received, so "to" compares as 2 bytes without
        // trailing zeros.
        data.resize(peer.receive_from(asio::buffer(data), from));
        EXPECT_EQ(data, expected);
        EXPECT_EQ(from, bound);
    }

    // Nothing waiting, and a peer that has gone: values, not exceptions.
    std::array<char, 4> none{};
    EXPECT_LT(::recv(socket.native_handle(), none.data(), none.size(), 0), 0);
    // Read before the close, since a closed socket no longer has an endpoint to give.
    const udp::endpoint gone = peer.local_endpoint();
    peer.close();
    socket.send(asio::buffer(std::string("lost")), 0, ec);  // refused, reported on a later call
    std::error_code refused;
    // The refusal comes back separately from the send that caused it, so a send may still succeed
    // first. The loop stops at the first refusal and gives up after ten tries.
    for (int i = 0; i < 10 && refused != asio::error::connection_refused; ++i)
        socket.send(asio::buffer(std::string("lost")), 0, refused);
    EXPECT_EQ(refused, asio::error::connection_refused);
    socket.connect(gone, ec);

    socket.close(ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(socket.is_open());
    socket.local_endpoint(ec);
    EXPECT_EQ(ec, asio::error::bad_descriptor);
}

// What happens while a wait is under way, and how the wait ends.
enum class Meanwhile { nothing, datagram_comes, socket_closed, socket_destroyed, task_cancelled };

// One row of the table below. An empty ends_with means the wait must succeed; name becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores.
struct WaitCase {
    const char* name;
    udp::socket::wait_type what;
    Meanwhile meanwhile;
    std::error_code ends_with;
};

class PlainUdpSocketWait : public ::testing::TestWithParam<WaitCase> {};

// The task starts waiting, the timer then triggers the row's event from the same loop, and the
// result is checked once the loop has stopped.
TEST_P(PlainUdpSocketWait, EndsWhenReadyClosedGoneOrCancelled)
{
    const WaitCase& c = GetParam();
    asio::io_context io;
    udp::socket peer(io, udp::endpoint(LOOPBACK, 0));
    // On the heap so that a row can destroy the socket while the task is still suspended in its
    // wait.
    auto socket = std::make_unique<PlainUdpSocket>(io.get_executor());
    std::error_code ec;
    socket->open(udp::v4(), ec);
    socket->bind(udp::endpoint(LOOPBACK, 0), ec);
    socket->non_blocking(true, ec);
    ASSERT_FALSE(ec) << ec.message();
    const udp::endpoint bound = socket->local_endpoint(ec);

    // Empty until the wait ends; a plain error code couldn't tell "still waiting" from "ended with
    // success".
    std::optional<std::error_code> ended;
    asio::cancellation_signal cancel;
    // The slot ties cancel to the spawned task, so emitting the signal reaches the wait it is
    // suspended in.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended = co_await socket->wait(c.what); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // The delay gives the task time to be suspended in its wait before the event happens.
    asio::steady_timer later(io, 50ms);
    later.async_wait([&](std::error_code) {
        // The row without an event is exempt: a fresh socket has room to send, so its wait may end
        // well before the timer.
        EXPECT_FALSE(ended.has_value() && c.meanwhile != Meanwhile::nothing) << "ended before anything happened";
        switch (c.meanwhile) {
        case Meanwhile::nothing: break;
        case Meanwhile::datagram_comes: peer.send_to(asio::buffer(std::string("d")), bound); break;
        case Meanwhile::socket_closed: {
            std::error_code ignored;
            socket->close(ignored);
            break;
        }
        case Meanwhile::socket_destroyed: socket.reset(); break;
        // A spawned coroutine accepts only terminal cancellation by default; a weaker type would
        // be filtered out and the wait would go on.
        case Meanwhile::task_cancelled: cancel.emit(asio::cancellation_type::terminal); break;
        }
    });
    // Returns as soon as no work is left, so the two seconds are spent only when a wait hangs.
    io.run_for(2s);
    ASSERT_TRUE(ended.has_value()) << "the wait never ended";
    EXPECT_EQ(*ended, c.ends_with) << ended->message();
    // The wait's copy of the descriptor is gone with it.
    if (socket && socket->is_open()) {
        std::error_code after;
        socket->close(after);
        EXPECT_FALSE(after);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainUdpSocketWait,
                         ::testing::Values(WaitCase{"room_to_send", udp::socket::wait_write, Meanwhile::nothing, {}},
                                           WaitCase{
                                               "datagram_comes", udp::socket::wait_read, Meanwhile::datagram_comes, {}},
                                           WaitCase{"socket_closed", udp::socket::wait_read, Meanwhile::socket_closed,
                                                    asio::error::operation_aborted},
                                           WaitCase{"socket_destroyed", udp::socket::wait_read,
                                                    Meanwhile::socket_destroyed, asio::error::operation_aborted},
                                           WaitCase{"task_cancelled", udp::socket::wait_read, Meanwhile::task_cancelled,
                                                    asio::error::operation_aborted}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

}  // namespace
