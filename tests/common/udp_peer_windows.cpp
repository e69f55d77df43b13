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
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("UdpPeer: WSAStartup failed");
}

}  // namespace

UdpPeer::UdpPeer(std::uint16_t port)
{
    start_winsock();
    fd_ = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int len = sizeof addr;
    if (fd_ == invalid_socket || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const std::string why = error_text(last_socket_error());
        if (fd_ != invalid_socket)
            ::closesocket(fd_);
        throw std::runtime_error("UdpPeer: cannot bind 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    port_ = ntohs(addr.sin_port);
}

UdpPeer::~UdpPeer()
{
    ::closesocket(fd_);
}

void UdpPeer::send_to(const std::string& data, std::uint16_t port, std::uint32_t ip) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip);
    to.sin_port = htons(port);
    ::sendto(fd_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) const
{
    WSAPOLLFD p{fd_, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) <= 0)
        return std::nullopt;
    std::vector<char> buffer(70000);
    sockaddr_in from{};
    int len = sizeof from;
    const int n =
        ::recvfrom(fd_, buffer.data(), static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n == SOCKET_ERROR)
        return std::nullopt;
    return Datagram{std::string(buffer.data(), static_cast<std::size_t>(n)), ntohs(from.sin_port),
                    ntohl(from.sin_addr.s_addr)};
}

}  // namespace qm::test
