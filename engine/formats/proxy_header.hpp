#pragma once

// The PROXY protocol version 2 header that goes in front of each datagram to
// the local service when it asks for one: a receiver that reads it learns the
// remote peer's address and port and the tunnel's public address, though the
// datagram itself comes from the session's socket on this machine.

#include "engine/formats/datagram_formats.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm {

// The 12 bytes every version 2 header starts with.
inline constexpr std::array<std::uint8_t, 12> PROXY_V2_SIGNATURE = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Signature, version and command, family and transport, address length.
inline constexpr std::size_t PROXY_V2_FIXED_SIZE = 16;
// With two IPv4 addresses and two ports.
inline constexpr std::size_t PROXY_V2_IPV4_SIZE = PROXY_V2_FIXED_SIZE + 12;

struct ProxyHeader {
    std::array<std::uint8_t, PROXY_V2_IPV4_SIZE> bytes{};
    std::size_t size = 0;  // 0: no header

    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

// The header for a datagram of `remote` to the local service, `public_address`
// being the tunnel's public address and port: PROXY over IPv4 as a datagram
// (0x21, 0x12), the remote as source, the public address as destination, all
// in network order; 28 bytes.
//
// The pseudo remote stands for datagrams that came without a remote address,
// so no source is known: they get the LOCAL command (0x20, family 0x00, no
// addresses; 16 bytes), which tells the receiver to take the datagram's own
// source, as it would without a header. A PROXY header with 0.0.0.0:0 would
// instead claim a source that does not exist, and a service that keys its
// peers, bans or rate limits by the header's address would lump all such
// traffic together under it.
ProxyHeader proxy_v2_header(const Remote& remote, const Remote& public_address);

}  // namespace qm
