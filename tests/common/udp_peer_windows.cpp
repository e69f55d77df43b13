/*
 * Gives tests a blocking UDP socket on Winsock, which the constructor starts before it creates and
 * binds the socket. The port read back after the bind is the one to send to when the caller asked
 * for port 0. Receiving polls once and then reads one datagram; setup failures throw, while a
 * timeout or failed read gives an empty optional.
 */
#include "tests/common/udp_peer.hpp"

#include "platform/socket_error.hpp"

#include <stdexcept>
#include <vector>

namespace qm::test {

namespace {

// Winsock must be started before the first socket; the count it keeps makes
// a second start (asio's own) harmless.
void start_winsock()
{
    // Runs once per process, even when threads race to it. A failure is kept, so each later
    // constructor throws as well.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("UdpPeer: WSAStartup failed");
}

}  // namespace

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port)
{
    start_winsock();
    Address bound = address_of(address, port);
    fd_ = ::WSASocketW(bound.storage.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd_ == invalid_socket || ::bind(fd_, reinterpret_cast<sockaddr*>(&bound.storage), bound.length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) {
        // Read before closesocket, which may replace the thread's last error.
        const std::string why = error_text(last_socket_error());
        if (fd_ != invalid_socket)
            ::closesocket(fd_);
        throw std::runtime_error("UdpPeer: cannot bind " + address + ":" + std::to_string(port) + ": " + why);
    }
    port_ = datagram_from({}, bound.storage).from_port;
    // Best effort: the system caps it at its maximum.
    const int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

UdpPeer::~UdpPeer()
{
    close();
}

void UdpPeer::close()
{
    if (fd_ != invalid_socket)
        ::closesocket(fd_);
    fd_ = invalid_socket;
}

void UdpPeer::send_to(const std::string& data, const Address& to) const
{
    ::sendto(fd_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&to.storage),
             to.length);
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) const
{
    WSAPOLLFD p{fd_, POLLRDNORM, 0};
    // Zero means the time ran out and SOCKET_ERROR is negative, so both end here.
    if (::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) <= 0)
        return std::nullopt;
    // A UDP length field holds at most 65535, so 70000 bytes take a datagram whole; with a smaller
    // buffer Winsock fails the read with WSAEMSGSIZE.
    std::vector<char> buffer(70000);
    sockaddr_storage from{};
    int len = sizeof from;
    const int n =
        ::recvfrom(fd_, buffer.data(), static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n == SOCKET_ERROR)
        return std::nullopt;
    return datagram_from(std::string(buffer.data(), static_cast<std::size_t>(n)), from);
}

}  // namespace qm::test
