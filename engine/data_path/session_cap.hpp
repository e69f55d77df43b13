#pragma once

// How many sessions a run may hold at once. Every session is a socket: a
// descriptor of the process and an ephemeral UDP port of the machine. A table
// that grows until either runs out refuses every later peer once one sender
// has filled it, and leaves other programs on the host without UDP ports; so
// the cap stays well below both, and a full table makes room by eviction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// The machine's ephemeral port range, both ends included.
struct PortRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    std::uint32_t size() const { return last >= first ? last - first + 1 : 0; }
    bool operator==(const PortRange&) const = default;
};

// Where the system's range cannot be read: the dynamic range that ports are
// assigned from by convention.
inline constexpr PortRange FALLBACK_PORT_RANGE{49152, 65535};

// The two numbers of /proc/sys/net/ipv4/ip_local_port_range ("32768\t60999\n");
// nothing when the text is not two ports with the first not above the last.
std::optional<PortRange> parse_port_range(std::string_view text);

// The system's range, read once per process; the fallback when unreadable.
PortRange ephemeral_port_range();

// The cap: at most half the port range and half the descriptors that the
// limit leaves beyond the reserve (a limit of 0 bounds nothing), at least
// one. `lowered` (0: none) lowers it, never raises it.
std::size_t session_cap(std::uint64_t descriptor_limit, std::size_t descriptor_reserve, PortRange ports,
                        std::size_t lowered);

}  // namespace qm
