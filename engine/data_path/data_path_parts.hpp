#pragma once

// What the data path's files share and nobody else sees: a session, an
// address's list of sessions, a run of datagrams for one session, the batch
// sizes and the careful send. data_path.cpp composes the path; the session
// table, the local target, downstream (relay to sessions) and upstream
// (sessions to relay) each have a file of their own.

#include "engine/data_path/data_path.hpp"
#include "engine/task/loop_waits.hpp"
#include "engine/io/session_socket.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm::data_path_parts {

// Datagrams taken from a socket in one call: the relay carries every
// remote's traffic, a session socket only one remote's.
inline constexpr std::size_t RELAY_RECEIVE_BATCH = 64;
inline constexpr std::size_t READER_RECEIVE_BATCH = 16;

enum class SendResult { done, cancelled };

// Waits until the socket has room; operation_aborted when it is closed
// meanwhile or the task cancelled.
inline asio::awaitable<std::error_code> wait_writable(asio::ip::udp::socket& socket)
{
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_write,
                                           asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
}

inline asio::awaitable<std::error_code> wait_writable(SessionSocket& socket)
{
    const std::error_code ec = co_await socket.wait(asio::ip::udp::socket::wait_write);
    co_return ec;
}

// Sends one datagram, waiting while the socket is full. A send error drops
// the datagram (done); so does a socket closed under the sender by someone
// else. The payload is copied only when the send has to wait, because the
// caller's bytes live in the shared receive buffer.
template <typename Socket, typename Buffers, typename SendOnce>
asio::awaitable<SendResult> send_waiting(Socket& socket, const Buffers& buffers, SendOnce send_once,
                                         std::error_code& error)
{
    std::error_code ec;
    send_once(buffers, ec);
    if (!would_block(ec)) {
        error = ec;
        co_return SendResult::done;
    }
    std::string owned(asio::buffer_size(buffers), '\0');
    asio::buffer_copy(asio::buffer(owned), buffers);
    for (;;) {
        const std::error_code wec = co_await wait_writable(socket);
        const bool cancelled = co_await cancelled_here();
        if (cancelled)
            co_return SendResult::cancelled;
        if (wec || !socket.is_open()) {
            error = wec ? wec : asio::error::bad_descriptor;
            co_return SendResult::done;
        }
        send_once(asio::buffer(owned), ec);
        if (!would_block(ec)) {
            error = ec;
            co_return SendResult::done;
        }
    }
}

inline asio::steady_timer::duration seconds_to_duration(double seconds)
{
    return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace qm::data_path_parts

namespace qm {

// A datagram on its way out through the io_uring backend: its bytes live in a
// buffer of one of the ring's buffer rings (`bid`) until the send completed.
struct RingSend {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t payload_size = 0;
    std::uint16_t bid = 0;
    bool addressed = false;  // sent to the address given, not as a connected send
    int result = 0;          // the send's completion, once in
};

// The sends to one socket, in order: at most one linked chain of them in the
// ring at a time, so a send that found the socket full holds back the ones
// behind it until the socket has room.
struct RingSendQueue {
    std::vector<RingSend> items;
    std::uint32_t head = 0;       // first not sent yet
    std::uint16_t in_flight = 0;  // items from head in the ring
    std::uint16_t completed = 0;  // of those, how many are in
    bool blocked = false;         // waiting until the socket has room
    bool poll_armed = false;      // ...and that wait is in the ring
    bool empty() const { return head == items.size(); }

    // Takes the completion of the chain's send of buffer `bid`; true once
    // the whole chain is in.
    bool complete(std::uint16_t bid, int result)
    {
        for (std::size_t i = head; i < std::size_t(head) + in_flight; ++i) {
            if (items[i].bid == bid) {
                items[i].result = result;
                break;
            }
        }
        return ++completed == in_flight;
    }

    // What the chain's send came to: sent; to go again, in order (the
    // socket was full, which blocks the queue until it has room, or it was
    // cancelled behind one that was); or failed.
    enum class End { sent, again, failed };
    End end_of(const RingSend& item)
    {
        if (item.result >= 0)
            return End::sent;
        if (item.result == -EAGAIN || item.result == -EWOULDBLOCK) {
            blocked = true;
            return End::again;
        }
        return item.result == -ECANCELED ? End::again : End::failed;
    }
};

struct DataPath::Session : std::enable_shared_from_this<DataPath::Session> {
    // A session in the readiness set has a socket the loop does not watch.
    Session(const asio::any_io_executor& executor, const Remote& r, SessionSocket::Watcher watcher)
        : socket(executor, watcher), remote(r)
    {
    }

    SessionSocket socket;
    Remote remote;
    Task reader;
    double last_seen = 0;
    // Connected to the local service. The reader still checks each sender:
    // what reached the socket before the connect stays queued after it.
    bool connected = false;
    // In the readiness set: removed before the socket closes, and when the
    // reader ends, so that the set never drains a session that has left.
    bool watched = false;
    // The remote's address (network order) and the neighbours in its
    // address's list, least recent first.
    std::uint32_t ip = 0;
    std::uint64_t activity = 0;  // the path's activity count at its last activity
    Session* older = nullptr;
    Session* newer = nullptr;
    // With the io_uring backend: the session's place in the ring's table
    // (its completions carry place and generation), and its sends toward
    // the local service.
    std::uint32_t ring_slot = UINT32_MAX;
    std::uint32_t ring_gen = 0;
    bool ring_dirty = false;  // has sends to hand to the ring at the turn's end
    bool ring_recv = false;   // its receive is in the ring
    RingSendQueue to_local;
};

// One remote IP's sessions, least recently active first, and the key under
// which it stands in the eviction order.
struct DataPath::IpSessions {
    std::size_t held = 0;
    Session* oldest = nullptr;
    Session* newest = nullptr;
    EvictionKey key{};
};

// Datagrams of one relay batch, in a row, for one session.
struct DataPath::LocalRun {
    SessionPtr session;
    std::array<std::string_view, data_path_parts::RELAY_RECEIVE_BATCH> payloads;
    std::size_t size = 0;
};
}  // namespace qm
