/*
 * Wraps one Winsock UDP handle behind the socket calls a session makes, turning Winsock's results
 * into an error code and a byte count. open() creates the handle and the other calls work on it
 * until close() or the destructor closes it, or release() gives it away. `invalid_socket` marks
 * the state without a handle, and open() refuses to replace a live one.
 */
#include "engine/io/plain_udp_socket.hpp"

#include <utility>

#include "platform/socket_error.hpp"

#include <asio/error.hpp>

// Here the sessions wait on their sockets through the loop alone (there is
// no readiness set): a plain socket offers the calls, but no wait of its own.

namespace qm {

// Completes the type the header declares. No wait creates one here, so `waiters_` stays empty.
class PlainUdpSocket::Waiter {};

PlainUdpSocket::~PlainUdpSocket()
{
    std::error_code ignored;
    close(ignored);
}

void PlainUdpSocket::open(const asio::ip::udp& protocol, std::error_code& ec)
{
    if (fd_ != invalid_socket) {
        ec = asio::error::already_open;
        return;
    }
    // The flag keeps child processes from inheriting the handle, which would hold the socket open
    // after this process closed it.
    fd_ = ::WSASocketW(protocol.family(), SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    ec = fd_ == invalid_socket ? last_socket_error() : std::error_code();
}

void PlainUdpSocket::bind(const asio::ip::udp::endpoint& endpoint, std::error_code& ec)
{
    ec = ::bind(fd_, endpoint.data(), static_cast<int>(endpoint.size())) == 0 ? std::error_code() : last_socket_error();
}

void PlainUdpSocket::connect(const asio::ip::udp::endpoint& endpoint, std::error_code& ec)
{
    ec = ::connect(fd_, endpoint.data(), static_cast<int>(endpoint.size())) == 0 ? std::error_code()
                                                                                 : last_socket_error();
}

void PlainUdpSocket::non_blocking(bool on, std::error_code& ec)
{
    // FIONBIO sets the mode outright, any nonzero value meaning non-blocking, so no earlier flags
    // need reading.
    u_long mode = on ? 1 : 0;
    ec = ::ioctlsocket(fd_, FIONBIO, &mode) == 0 ? std::error_code() : last_socket_error();
}

std::size_t PlainUdpSocket::send(asio::const_buffer buffer, int flags, std::error_code& ec)
{
    const int sent = ::send(fd_, static_cast<const char*>(buffer.data()), static_cast<int>(buffer.size()), flags);
    ec = sent == SOCKET_ERROR ? last_socket_error() : std::error_code();
    // A result of 0 is ambiguous, as an empty datagram also sends 0 bytes: `ec` tells a failure
    // from a success.
    return sent == SOCKET_ERROR ? 0 : static_cast<std::size_t>(sent);
}

std::size_t PlainUdpSocket::send_to(asio::const_buffer buffer, const asio::ip::udp::endpoint& endpoint, int flags,
                                    std::error_code& ec)
{
    const int sent = ::sendto(fd_, static_cast<const char*>(buffer.data()), static_cast<int>(buffer.size()), flags,
                              endpoint.data(), static_cast<int>(endpoint.size()));
    ec = sent == SOCKET_ERROR ? last_socket_error() : std::error_code();
    return sent == SOCKET_ERROR ? 0 : static_cast<std::size_t>(sent);
}

asio::ip::udp::endpoint PlainUdpSocket::local_endpoint(std::error_code& ec) const
{
    asio::ip::udp::endpoint endpoint;
    // Starts as the endpoint's full room and is overwritten with the length of the address, which
    // resize() needs to be exact.
    int size = static_cast<int>(endpoint.capacity());
    if (::getsockname(fd_, endpoint.data(), &size) != 0) {
        ec = last_socket_error();
        return {};
    }
    endpoint.resize(static_cast<std::size_t>(size));
    ec.clear();
    return endpoint;
}

void PlainUdpSocket::close(std::error_code& ec)
{
    ec.clear();
    waiters_.clear();
    if (fd_ == invalid_socket)
        return;
    if (::closesocket(fd_) != 0)
        ec = last_socket_error();
    // Cleared even when closesocket() failed, so the destructor does not try the same handle
    // again.
    fd_ = invalid_socket;
}

native_socket PlainUdpSocket::release()
{
    waiters_.clear();
    // Once the member is reset, the destructor finds nothing to close and the handle is the
    // caller's alone.
    return std::exchange(fd_, invalid_socket);
}

asio::awaitable<std::error_code> PlainUdpSocket::wait(asio::ip::udp::socket::wait_type)
{
    // Finishes without suspending, and always with an error: a caller must not take its return for
    // readiness.
    co_return fd_ == invalid_socket ? asio::error::bad_descriptor : asio::error::operation_not_supported;
}

}  // namespace qm
