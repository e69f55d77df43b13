/*
 * Gives tests a blocking UDP socket on POSIX systems: the constructor binds it and learns its
 * port, then datagrams go out unchecked and come in under a timeout. Sending, receiving and
 * closing share one descriptor, which the object owns. A failed bind throws, whereas a failed or
 * timed-out receive gives an empty optional.
 */
#include "tests/common/udp_peer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qm::test {

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port)
{
    Address bound = address_of(address, port);
    fd_ = ::socket(bound.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&bound.storage), bound.length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) {
        // Taken before ::close, which may overwrite errno. The destructor does not run when a
        // constructor throws, so the descriptor is closed here.
        const std::string why = std::strerror(errno);
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("UdpPeer: cannot bind " + address + ":" + std::to_string(port) + ": " + why);
    }
    // For port 0 the kernel picks one; getsockname has put it into bound, and datagram_from only
    // decodes it.
    port_ = datagram_from({}, bound.storage).from_port;
    // Best effort: the kernel caps it at its maximum.
    const int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UdpPeer::~UdpPeer()
{
    close();
}

void UdpPeer::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // A second close, such as the destructor's, then does nothing instead of closing a reused
    // number.
    fd_ = invalid_socket;
}

void UdpPeer::send_to(const std::string& data, const Address& to) const
{
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length);
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) const
{
    // A signal may end the wait early (the kernel's io_uring work for a ring
    // this thread made does, once in a while); the wait then goes on to the
    // same deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd_, POLLIN, 0};
    for (int tries = 0;; ++tries) {
        // Rounded up, so that 0.4 ms left waits 1 ms rather than ending early. Past the deadline
        // the value is raised to 0, as poll takes a negative timeout for no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0)
            break;
        if (ready == 0 || errno != EINTR || tries >= 100)
            return std::nullopt;
    }
    std::vector<char> buffer(70000);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = -1;
    for (int tries = 0; tries < 100; ++tries) {
        n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0 || errno != EINTR)
            break;
    }
    // Zero is an empty datagram and is returned as one.
    if (n < 0)
        return std::nullopt;
    return datagram_from(std::string(buffer.data(), static_cast<std::size_t>(n)), from);
}

}  // namespace qm::test
