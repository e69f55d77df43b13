/*
 * Wraps one POSIX UDP descriptor, reporting the outcome of its calls through `ec`. open() comes
 * first, and the descriptor is then held until close(), release() or the destructor. wait() hands
 * a duplicate of the descriptor to asio and lists it weakly in `waiters_`, which is how close()
 * and release() find the waits they must end.
 */
#include "engine/io/plain_udp_socket.hpp"

#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace qm {

class PlainUdpSocket::Waiter : public asio::posix::stream_descriptor {
public:
    using asio::posix::stream_descriptor::stream_descriptor;
};

namespace {

std::error_code last_error()
{
    return {errno, asio::error::get_system_category()};
}

}  // namespace

PlainUdpSocket::~PlainUdpSocket()
{
    std::error_code ignored;
    close(ignored);
}

void PlainUdpSocket::open(const asio::ip::udp& protocol, std::error_code& ec)
{
    if (fd_ >= 0) {
        ec = asio::error::already_open;
        return;
    }
    fd_ = ::socket(protocol.family(), SOCK_DGRAM, IPPROTO_UDP);
    ec = fd_ < 0 ? last_error() : std::error_code();
}

void PlainUdpSocket::bind(const asio::ip::udp::endpoint& endpoint, std::error_code& ec)
{
    ec = ::bind(fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ? std::error_code() : last_error();
}

void PlainUdpSocket::connect(const asio::ip::udp::endpoint& endpoint, std::error_code& ec)
{
    ec = ::connect(fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ? std::error_code()
                                                                                       : last_error();
}

void PlainUdpSocket::non_blocking(bool on, std::error_code& ec)
{
    // The flags are read first so that changing O_NONBLOCK leaves the other status flags as they
    // were.
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        ec = last_error();
        return;
    }
    ec.clear();
}

std::size_t PlainUdpSocket::send(asio::const_buffer buffer, int flags, std::error_code& ec)
{
    const ssize_t sent = ::send(fd_, buffer.data(), buffer.size(), flags | MSG_NOSIGNAL);
    ec = sent < 0 ? last_error() : std::error_code();
    return sent < 0 ? 0 : static_cast<std::size_t>(sent);
}

std::size_t PlainUdpSocket::send_to(asio::const_buffer buffer, const asio::ip::udp::endpoint& endpoint, int flags,
                                    std::error_code& ec)
{
    const ssize_t sent = ::sendto(fd_, buffer.data(), buffer.size(), flags | MSG_NOSIGNAL, endpoint.data(),
                                  static_cast<socklen_t>(endpoint.size()));
    ec = sent < 0 ? last_error() : std::error_code();
    return sent < 0 ? 0 : static_cast<std::size_t>(sent);
}

asio::ip::udp::endpoint PlainUdpSocket::local_endpoint(std::error_code& ec) const
{
    asio::ip::udp::endpoint endpoint;
    // Goes in as the room available, for either address family, and comes back as the real length,
    // which resize() then applies.
    auto size = static_cast<socklen_t>(endpoint.capacity());
    if (::getsockname(fd_, endpoint.data(), &size) != 0) {
        ec = last_error();
        return {};
    }
    endpoint.resize(size);
    ec.clear();
    return endpoint;
}

// Waits end before the descriptor goes: closing a waiter makes its async_wait finish with
// operation_aborted. A second call finds no descriptor and returns without an error.
void PlainUdpSocket::close(std::error_code& ec)
{
    ec.clear();
    for (const auto& weak : waiters_) {
        std::error_code ignored;
        if (const auto waiter = weak.lock())
            waiter->close(ignored);
    }
    waiters_.clear();
    if (fd_ < 0)
        return;
    if (::close(fd_) != 0)
        ec = last_error();
    // Forgotten even when the close failed, so the destructor cannot close a number that the
    // system may have given out again.
    fd_ = -1;
}

native_socket PlainUdpSocket::release()
{
    for (const auto& weak : waiters_) {
        std::error_code ignored;
        if (const auto waiter = weak.lock())
            waiter->close(ignored);
    }
    waiters_.clear();
    return std::exchange(fd_, -1);
}

asio::awaitable<std::error_code> PlainUdpSocket::wait(asio::ip::udp::socket::wait_type what)
{
    if (fd_ < 0)
        co_return asio::error::bad_descriptor;
    // The duplicate refers to the same open socket, so it becomes ready with it, yet closing the
    // duplicate leaves `fd_` open.
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        co_return last_error();
    const auto waiter = std::make_shared<Waiter>(executor_);
    std::error_code ec;
    waiter->assign(copy, ec);
    // A failed assign() took no ownership, so the copy has to be closed by hand.
    if (ec) {
        ::close(copy);
        co_return ec;
    }
    // Entries of finished waits are dropped here, or the list would grow with each wait.
    std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
    // Listed before the suspension, so that close() and release() can reach this wait while it
    // sleeps.
    waiters_.push_back(waiter);
    const auto kind = what == asio::ip::udp::socket::wait_write  ? Waiter::wait_write
                      : what == asio::ip::udp::socket::wait_read ? Waiter::wait_read
                                                                 : Waiter::wait_error;
    // as_tuple returns the error as a value instead of throwing it. The coroutine's own shared_ptr
    // keeps the waiter alive across the suspension, since the list holds only a weak one.
    auto [wait_ec] = co_await waiter->async_wait(kind, asio::experimental::as_tuple(asio::use_awaitable));
    // Nothing of the socket is touched from here on: it may be gone. The copy
    // closes with the waiter.
    co_return wait_ec;
}

}  // namespace qm
