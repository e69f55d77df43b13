#include "engine/data_path/peer_sources.hpp"

namespace qm {

namespace {

// A 32-bit integer hash (the "lowbias32" mixer): every input bit moves about
// half the output bits, so neighbouring remote IPs land far apart.
std::uint32_t mix32(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

}  // namespace

bool excluded_peer_source(std::uint32_t address, std::uint32_t service)
{
    const std::uint32_t host = address & LOOPBACK_HOST_MASK;
    return host == 0 || host == LOOPBACK_HOST_MASK || address == LOOPBACK_DEFAULT || address == service;
}

std::uint32_t preferred_peer_source(std::uint32_t remote_ip, std::uint32_t service)
{
    std::uint32_t address = LOOPBACK_NET | (mix32(remote_ip) >> 8);
    // At most four addresses are excluded, so this ends within five steps.
    while (excluded_peer_source(address, service))
        address = next_loopback(address);
    return address;
}

std::uint32_t PeerSources::free_from(std::uint32_t address) const
{
    // Bounded by the size of 127.0.0.0/8: far more addresses than sessions
    // a run can hold, so a free one is always found well before.
    for (std::uint32_t step = 0; step <= LOOPBACK_HOST_MASK; ++step) {
        if (!excluded_peer_source(address, service_) && !ip_of_.contains(address))
            return address;
        address = next_loopback(address);
    }
    return 0;
}

std::uint32_t PeerSources::claim(std::uint32_t remote_ip)
{
    if (auto it = by_ip_.find(remote_ip); it != by_ip_.end()) {
        ++it->second.sessions;
        return it->second.address;
    }
    const std::uint32_t address = free_from(preferred_peer_source(remote_ip, service_));
    by_ip_.emplace(remote_ip, Held{address, 1});
    ip_of_.emplace(address, remote_ip);
    return address;
}

void PeerSources::release(std::uint32_t remote_ip)
{
    auto it = by_ip_.find(remote_ip);
    if (it == by_ip_.end())
        return;
    if (--it->second.sessions > 0)
        return;
    ip_of_.erase(it->second.address);
    by_ip_.erase(it);
}

std::uint32_t PeerSources::held(std::uint32_t remote_ip) const
{
    auto it = by_ip_.find(remote_ip);
    return it == by_ip_.end() ? 0 : it->second.address;
}

void PeerSources::set_service(std::uint32_t service)
{
    service_ = service;
    auto holder = ip_of_.find(service);
    if (holder == ip_of_.end())
        return;
    const std::uint32_t ip = holder->second;
    ip_of_.erase(holder);
    const std::uint32_t address = free_from(next_loopback(service));
    by_ip_.at(ip).address = address;
    ip_of_.emplace(address, ip);
}

}  // namespace qm
