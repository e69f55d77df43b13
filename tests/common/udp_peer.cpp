/*
 * Turns ports and addresses into socket addresses and back for UdpPeer, and runs the echo thread.
 * The public send_to overloads all build an Address and end in the private one, which does the
 * sending. EchoService loops over receive and send_to on its own thread; the mutex guards the list
 * it shares with callers of seen(), and an atomic flag ends the loop.
 */
#include "tests/common/udp_peer.hpp"

// What both systems share; the sockets themselves are in udp_peer_posix.cpp
// and udp_peer_windows.cpp.

#include <stdexcept>
#include <utility>

namespace qm::test {

using namespace std::chrono_literals;

void UdpPeer::send_to(const std::string& data, std::uint16_t port) const
{
    // INADDR_LOOPBACK is in host order, as the overload expects; htonl is applied there.
    send_to(data, port, INADDR_LOOPBACK);
}

void UdpPeer::send_to(const std::string& data, std::uint16_t port, std::uint32_t ip) const
{
    Address to;
    auto& v4 = reinterpret_cast<sockaddr_in&>(to.storage);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(ip);
    v4.sin_port = htons(port);
    to.length = sizeof v4;
    send_to(data, to);
}

void UdpPeer::send_to(const std::string& data, std::uint16_t port, const std::string& address) const
{
    send_to(data, address_of(address, port));
}

UdpPeer::Address UdpPeer::address_of(const std::string& text, std::uint16_t port)
{
    Address a;
    auto& v4 = reinterpret_cast<sockaddr_in&>(a.storage);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    // inet_pton returns 1 only for a text of the given family, so "::1" fails here and is tried as
    // IPv6 next.
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        a.length = sizeof v4;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        a.length = sizeof v6;
    } else {
        throw std::runtime_error("UdpPeer: no IP address: " + text);
    }
    return a;
}

UdpPeer::Datagram UdpPeer::datagram_from(std::string data, const sockaddr_storage& from)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        // An IPv6 address does not fit the 32-bit from_ip, which is therefore 0; the sender is
        // told by the text.
        return Datagram{std::move(data), ntohs(v6.sin6_port), 0, text};
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return Datagram{std::move(data), ntohs(v4.sin_port), ntohl(v4.sin_addr.s_addr), text};
}

// The thread starts in the initializer list and uses the other members at once, so thread_ must
// stay the last member declared.
EchoService::EchoService(std::uint16_t port) : socket_(port), thread_([this] { echo_until_stopped(); }) {}

EchoService::~EchoService()
{
    // The loop looks at the flag after each wait of at most 50 ms. The join has to finish before
    // the socket and the list are destroyed.
    stop_ = true;
    thread_.join();
}

std::vector<UdpPeer::Datagram> EchoService::seen() const
{
    std::lock_guard lock(mutex_);
    return seen_;
}

void EchoService::echo_until_stopped()
{
    while (!stop_) {
        auto d = socket_.receive(50ms);
        if (!d)
            continue;
        {
            // Noted before it is echoed, so a test that has received the echo finds the datagram
            // in seen(). The lock is released before the send.
            std::lock_guard lock(mutex_);
            seen_.push_back(*d);
        }
        socket_.send_to(d->data, d->from_port, d->from_ip);
    }
}

}  // namespace qm::test
