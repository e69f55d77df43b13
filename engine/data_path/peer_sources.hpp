#pragma once

// Each remote IP's own source address at a local service on IPv4 loopback:
// the local server then sees every port of one remote IP arrive from one
// address (each from its own port), and different remote IPs from different
// addresses, so its logs, bans and rate limits mean one peer each.
//
// Addresses here are IPv4 in host order.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace qm {

inline constexpr std::uint32_t LOOPBACK_NET = 0x7F000000;  // 127.0.0.0/8
inline constexpr std::uint32_t LOOPBACK_HOST_MASK = 0x00FFFFFF;
inline constexpr std::uint32_t LOOPBACK_DEFAULT = 0x7F000001;  // 127.0.0.1

constexpr bool is_loopback_v4(std::uint32_t address)
{
    return (address & ~LOOPBACK_HOST_MASK) == LOOPBACK_NET;
}

// Whether `address` may never be a peer's source: the network and broadcast
// addresses of 127.0.0.0/8, 127.0.0.1 (which many servers trust as the
// machine itself), and the local service's own address.
bool excluded_peer_source(std::uint32_t address, std::uint32_t service);

// The next address up in 127.0.0.0/8 after `address`, wrapping at the top.
constexpr std::uint32_t next_loopback(std::uint32_t address)
{
    return LOOPBACK_NET | ((address + 1) & LOOPBACK_HOST_MASK);
}

// The source address a remote IP prefers: a hash of its 32 bits into the 24
// host bits of 127.0.0.0/8, moved up past the excluded addresses. The same in
// every run (no seed), so a ban at the local server still means the same
// peer after a restart.
std::uint32_t preferred_peer_source(std::uint32_t remote_ip, std::uint32_t service);

// The addresses held by the remote IPs that have sessions. An IP keeps the
// address it was given while it has sessions and frees it when its last one
// closes. Two IPs that prefer one address never share it: the one that comes
// second takes the next free address up (wrapping, the excluded ones
// skipped).
class PeerSources {
public:
    explicit PeerSources(std::uint32_t service = LOOPBACK_DEFAULT) : service_(service) {}

    // One more session of `remote_ip`: the address it holds, given now when
    // it holds none.
    std::uint32_t claim(std::uint32_t remote_ip);
    // One session of `remote_ip` fewer; its last frees its address.
    void release(std::uint32_t remote_ip);
    // The address `remote_ip` holds; 0 when it holds none.
    std::uint32_t held(std::uint32_t remote_ip) const;

    // The local service moved to `service`: an IP that holds that address
    // moves to the next free one (its sessions then need fresh sockets).
    void set_service(std::uint32_t service);

    std::size_t size() const { return by_ip_.size(); }

private:
    struct Held {
        std::uint32_t address;
        std::size_t sessions;
    };
    std::uint32_t free_from(std::uint32_t address) const;

    std::uint32_t service_;
    std::unordered_map<std::uint32_t, Held> by_ip_;
    std::unordered_map<std::uint32_t, std::uint32_t> ip_of_;  // address -> the IP that holds it
};

}  // namespace qm
