/*
 * Reads the system's port range through a strict parser, with a fixed range when that fails, and
 * caps sessions at the smallest of the port, descriptor and caller's bounds.
 */
#include "engine/data_path/session_cap.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace qm {
namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

std::optional<std::uint32_t> take_port(std::string_view& text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    std::uint32_t value = 0;
    // from_chars skips no leading blanks, hence the loop above, and takes no sign for an unsigned
    // value.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value > 65535)
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::optional<PortRange> parse_port_range(std::string_view text)
{
    const auto first = take_port(text);
    if (!first || text.empty() || !is_blank(text.front()))
        return std::nullopt;
    const auto last = take_port(text);
    if (!last || *first > *last)
        return std::nullopt;
    for (char c : text)
        if (!is_blank(c))
            return std::nullopt;
    return PortRange{*first, *last};
}

PortRange ephemeral_port_range()
{
    static const PortRange range = [] {
        std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
        // A file that did not open gives empty text, which the parser rejects, so the fallback
        // applies.
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        return parse_port_range(text).value_or(FALLBACK_PORT_RANGE);
    }();
    return range;
}

std::size_t session_cap(std::uint64_t descriptor_limit, std::size_t descriptor_reserve, PortRange ports,
                        std::size_t lowered)
{
    std::uint64_t cap = ports.size() / 2;
    // Ports 32768 to 60999 are 28232, so the cap starts at 14116; a limit of 1024 with a reserve
    // of 64 lowers it to 480. The comparison keeps the unsigned subtraction from wrapping.
    if (descriptor_limit != 0)
        cap = std::min<std::uint64_t>(
            cap, descriptor_limit > descriptor_reserve ? (descriptor_limit - descriptor_reserve) / 2 : 0);
    if (lowered != 0)
        cap = std::min<std::uint64_t>(cap, lowered);
    // A limit at or below the reserve has made the cap 0 by here.
    return static_cast<std::size_t>(std::max<std::uint64_t>(cap, 1));
}

}  // namespace qm
