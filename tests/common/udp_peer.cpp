#include "tests/common/udp_peer.hpp"

// What both systems share; the sockets themselves are in udp_peer_posix.cpp
// and udp_peer_windows.cpp.

namespace qm::test {

using namespace std::chrono_literals;

void UdpPeer::send_to(const std::string& data, std::uint16_t port) const
{
    send_to(data, port, INADDR_LOOPBACK);
}

EchoService::EchoService(std::uint16_t port) : socket_(port), thread_([this] { echo_until_stopped(); }) {}

EchoService::~EchoService()
{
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
            std::lock_guard lock(mutex_);
            seen_.push_back(*d);
        }
        socket_.send_to(d->data, d->from_port, d->from_ip);
    }
}

}  // namespace qm::test
