#pragma once

// Plain blocking UDP sockets on loopback for the tests: a peer that sends
// and receives with time-outs, and an echo service standing in for the
// user's server.

#include "platform/socket_headers.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// A blocking UDP socket on 127.0.0.1, or on another loopback address such
// as 127.0.0.2 or ::1 (port 0: any free port), with receive time-outs and a
// receive buffer large enough for a burst. Throws std::runtime_error when
// the port cannot be bound.
class UdpPeer {
public:
    explicit UdpPeer(std::uint16_t port = 0) : UdpPeer("127.0.0.1", port) {}
    // `address`: an IPv4 or IPv6 address in its usual text form.
    UdpPeer(const std::string& address, std::uint16_t port);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // To `port` on 127.0.0.1, on the IPv4 address `ip` (host order), or on
    // an address in text form (of the peer's own family).
    void send_to(const std::string& data, std::uint16_t port) const;
    void send_to(const std::string& data, std::uint16_t port, std::uint32_t ip) const;
    void send_to(const std::string& data, std::uint16_t port, const std::string& address) const;

    struct Datagram {
        std::string data;
        std::uint16_t from_port;
        std::uint32_t from_ip = 0x7f000001;  // host order; 0 for IPv6
        std::string from_address = "127.0.0.1";
    };
    // Nothing when no datagram came within `timeout`; a wait that a signal
    // interrupts goes on.
    std::optional<Datagram> receive(std::chrono::milliseconds timeout) const;

    // Closes the socket now; datagrams sent to its port go nowhere.
    void close();

private:
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
    };
    // Throws std::runtime_error for a text that is no address.
    static Address address_of(const std::string& text, std::uint16_t port);
    static Datagram datagram_from(std::string data, const sockaddr_storage& from);
    void send_to(const std::string& data, const Address& to) const;

    native_socket fd_ = invalid_socket;
    std::uint16_t port_ = 0;
};

// The user's UDP server on 127.0.0.1 (port 0: any free port): a thread of
// its own echoes every datagram to its sender and notes it.
class EchoService {
public:
    explicit EchoService(std::uint16_t port = 0);
    ~EchoService();
    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    std::uint16_t port() const { return socket_.port(); }
    // What it has echoed so far, in the order it came.
    std::vector<UdpPeer::Datagram> seen() const;

private:
    void echo_until_stopped();

    UdpPeer socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<UdpPeer::Datagram> seen_;
    std::thread thread_;
};

}  // namespace qm::test
