#pragma once

// A UDP socket the loop does not watch: the session sockets that sit in the
// readiness set are waited for there, and a socket the loop watched as well
// would wake the loop for every datagram that comes to it, for nothing. It
// offers the calls a session makes on its socket, in the form of the loop's
// own sockets, so that a session holds either. Closed when destroyed.

#include "platform/socket_headers.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

namespace qm {

class PlainUdpSocket {
public:
    explicit PlainUdpSocket(const asio::any_io_executor& executor) : executor_(executor) {}
    ~PlainUdpSocket();
    PlainUdpSocket(const PlainUdpSocket&) = delete;
    PlainUdpSocket& operator=(const PlainUdpSocket&) = delete;

    void open(const asio::ip::udp& protocol, std::error_code& ec);
    bool is_open() const { return fd_ != invalid_socket; }
    native_socket native_handle() const { return fd_; }
    void bind(const asio::ip::udp::endpoint& endpoint, std::error_code& ec);
    void connect(const asio::ip::udp::endpoint& endpoint, std::error_code& ec);
    void non_blocking(bool on, std::error_code& ec);
    std::size_t send(asio::const_buffer buffer, int flags, std::error_code& ec);
    std::size_t send_to(asio::const_buffer buffer, const asio::ip::udp::endpoint& endpoint, int flags,
                        std::error_code& ec);
    asio::ip::udp::endpoint local_endpoint(std::error_code& ec) const;
    // Also abandons the waits under way (operation_aborted).
    void close(std::error_code& ec);
    // Like close(), but the descriptor stays open: the caller closes it.
    native_socket release();

    // Waits until the socket is writable (or readable), through a copy of its
    // descriptor that the loop watches for this one wait alone. For the rare
    // case, a full socket: it costs a few calls. Ends with operation_aborted
    // when the socket is closed meanwhile; a cancellation of the calling task
    // abandons it too.
    asio::awaitable<std::error_code> wait(asio::ip::udp::socket::wait_type what);

private:
    class Waiter;  // what the loop watches for one wait
    asio::any_io_executor executor_;
    native_socket fd_ = invalid_socket;
    // The waits under way. Each wait owns its copy: a wait that outlives the
    // socket, or a socket that outlives a wait, harms neither.
    std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace qm
