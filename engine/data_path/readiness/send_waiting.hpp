#pragma once

// The careful send of the readiness backends: one datagram, waiting while the
// socket is full.

#include "engine/io/session_socket.hpp"
#include "engine/task/loop_waits.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <system_error>

namespace qm {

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

}  // namespace qm
