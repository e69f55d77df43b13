#pragma once

// A session's socket: one of the loop's own when the session waits on it
// through the loop, a plain one (plain_udp_socket.hpp) when it sits in the
// readiness set. The calls are the same for both.

#include "engine/io/plain_udp_socket.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <system_error>
#include <variant>

namespace qm {

class SessionSocket {
public:
    enum class Watcher { loop, readiness_set };

    SessionSocket(const asio::any_io_executor& executor, Watcher watcher);

    void open(const asio::ip::udp& protocol, std::error_code& ec);
    bool is_open() const;
    native_socket native_handle();
    void bind(const asio::ip::udp::endpoint& endpoint, std::error_code& ec);
    void connect(const asio::ip::udp::endpoint& endpoint, std::error_code& ec);
    void non_blocking(bool on, std::error_code& ec);
    std::size_t send(asio::const_buffer buffer, int flags, std::error_code& ec);
    std::size_t send_to(asio::const_buffer buffer, const asio::ip::udp::endpoint& endpoint, int flags,
                        std::error_code& ec);
    asio::ip::udp::endpoint local_endpoint(std::error_code& ec) const;
    void close(std::error_code& ec);
    // Gives the descriptor up without closing it: the caller closes it.
    native_socket release();

    // Waits until the socket is writable or readable; operation_aborted when
    // it is closed meanwhile or the task cancelled.
    asio::awaitable<std::error_code> wait(asio::ip::udp::socket::wait_type what);

    // The loop's socket, for a reader that waits on it itself; null for a
    // socket in the readiness set.
    asio::ip::udp::socket* loop_socket() { return std::get_if<asio::ip::udp::socket>(&socket_); }

private:
    std::variant<asio::ip::udp::socket, PlainUdpSocket> socket_;
};

}  // namespace qm
