#include "engine/formats/proxy_header.hpp"

#include <algorithm>

namespace qm {

namespace {

constexpr std::uint8_t VERSION_2_PROXY = 0x21;
constexpr std::uint8_t VERSION_2_LOCAL = 0x20;
constexpr std::uint8_t INET_DGRAM = 0x12;
constexpr std::uint8_t UNSPEC = 0x00;

}  // namespace

ProxyHeader proxy_v2_header(const Remote& remote, const Remote& public_address)
{
    ProxyHeader h;
    std::uint8_t* out = std::copy(PROXY_V2_SIGNATURE.begin(), PROXY_V2_SIGNATURE.end(), h.bytes.begin());
    if (remote == pseudo_remote) {
        *out++ = VERSION_2_LOCAL;
        *out++ = UNSPEC;
        *out++ = 0;
        *out++ = 0;
        h.size = PROXY_V2_FIXED_SIZE;
        return h;
    }
    constexpr std::uint16_t address_size = PROXY_V2_IPV4_SIZE - PROXY_V2_FIXED_SIZE;
    *out++ = VERSION_2_PROXY;
    *out++ = INET_DGRAM;
    *out++ = std::uint8_t(address_size >> 8);
    *out++ = std::uint8_t(address_size & 0xFF);
    out = std::copy(remote.ip.begin(), remote.ip.end(), out);
    out = std::copy(public_address.ip.begin(), public_address.ip.end(), out);
    *out++ = std::uint8_t(remote.port >> 8);
    *out++ = std::uint8_t(remote.port & 0xFF);
    *out++ = std::uint8_t(public_address.port >> 8);
    *out++ = std::uint8_t(public_address.port & 0xFF);
    h.size = PROXY_V2_IPV4_SIZE;
    return h;
}

}  // namespace qm
