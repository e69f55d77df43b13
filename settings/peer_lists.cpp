#include "settings/peer_lists.hpp"

#include "settings/run_config.hpp"
#include "settings/setting_checks.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <utility>

namespace qm {

namespace {

// A decimal number of at most `max`, without sign or leading zeros.
std::optional<std::uint32_t> small_decimal(std::string_view digits, std::uint32_t max)
{
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + std::uint32_t(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_ip4(std::string_view text)
{
    std::uint32_t ip = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        const bool last = part == 3;
        // Three dots exactly: none after the fourth part, one after each other.
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        const auto byte = small_decimal(text.substr(0, dot), 255);
        if (!byte)
            return std::nullopt;
        ip = ip << 8 | *byte;
        text.remove_prefix(last ? text.size() : dot + 1);
    }
    return ip;
}

bool is_separator(char c)
{
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string entry_problem(std::string_view entry)
{
    std::string shown(1, '"');
    shown += shown_setting_value(entry);
    shown += '"';
    const std::size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
        const auto ip = parse_ip4(entry.substr(0, slash));
        const auto prefix = small_decimal(entry.substr(slash + 1), 32);
        if (ip && prefix) {
            const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - *prefix);
            const std::uint32_t net = *ip & mask;
            return shown + " has bits set past its prefix (the block would be " + std::to_string(net >> 24) + "." +
                   std::to_string(net >> 16 & 255) + "." + std::to_string(net >> 8 & 255) + "." +
                   std::to_string(net & 255) + "/" + std::to_string(*prefix) + ")";
        }
    }
    return shown + " is not an IPv4 address or CIDR block";
}

// Adds the entries of one line (or of a whole variable) to `out`; the
// malformed entry's message when there is one.
std::optional<std::string> add_entries(std::string_view text, std::vector<Ip4Block>& out)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_separator(text[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        const std::string_view entry = text.substr(pos, end - pos);
        const auto block = parse_ip4_block(entry);
        if (!block)
            return entry_problem(entry);
        out.push_back(*block);
        pos = end;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Ip4Block> parse_ip4_block(std::string_view entry)
{
    const std::size_t slash = entry.find('/');
    const auto ip = parse_ip4(entry.substr(0, slash));
    if (!ip)
        return std::nullopt;
    if (slash == std::string_view::npos)
        return Ip4Block{*ip, *ip};
    const auto prefix = small_decimal(entry.substr(slash + 1), 32);
    if (!prefix)
        return std::nullopt;
    const std::uint32_t host_bits = *prefix == 32 ? 0 : ~std::uint32_t(0) >> *prefix;
    if (*ip & host_bits)
        return std::nullopt;
    return Ip4Block{*ip, *ip | host_bits};
}

PeerListResult parse_peer_list_text(std::string_view variable, std::string_view text)
{
    std::vector<Ip4Block> blocks;
    if (auto problem = add_entries(text, blocks))
        return PeerListError{std::string(variable) + ": " + *problem};
    return blocks;
}

PeerListResult parse_peer_list_file(std::string_view path, std::string_view contents)
{
    std::vector<Ip4Block> blocks;
    std::size_t line_number = 0;
    while (!contents.empty()) {
        ++line_number;
        const std::size_t newline = contents.find('\n');
        std::string_view line = contents.substr(0, newline);
        contents.remove_prefix(newline == std::string_view::npos ? contents.size() : newline + 1);
        line = line.substr(0, line.find('#'));
        if (auto problem = add_entries(line, blocks))
            return PeerListError{std::string(path) + ": line " + std::to_string(line_number) + ": " + *problem};
    }
    return blocks;
}

void PeerLists::add(const PeerLists& other)
{
    allow.insert(allow.end(), other.allow.begin(), other.allow.end());
    deny.insert(deny.end(), other.deny.begin(), other.deny.end());
}

PeerLists peer_lists_from(const std::optional<std::string>& allow, const std::optional<std::string>& deny)
{
    PeerLists lists;
    const auto take = [](const char* name, const std::optional<std::string>& raw, std::vector<Ip4Block>& out) {
        if (!raw)
            return;
        auto result = parse_peer_list_text(name, *raw);
        if (const auto* error = std::get_if<PeerListError>(&result))
            throw ConfigError(error->message);
        out = std::move(std::get<std::vector<Ip4Block>>(result));
    };
    take("QM_ALLOW", allow, lists.allow);
    take("QM_DENY", deny, lists.deny);
    return lists;
}

Ip4Set::Ip4Set(std::vector<Ip4Block> blocks)
{
    std::sort(blocks.begin(), blocks.end(), [](const Ip4Block& a, const Ip4Block& b) { return a.first < b.first; });
    for (const Ip4Block& block : blocks) {
        // Overlapping or touching blocks become one range.
        if (!ranges_.empty() && (ranges_.back().last == UINT32_MAX || block.first <= ranges_.back().last + 1))
            ranges_.back().last = std::max(ranges_.back().last, block.last);
        else
            ranges_.push_back(block);
    }
}

bool Ip4Set::contains(std::uint32_t ip) const
{
    // The last range that starts at or before `ip`.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), ip,
                               [](std::uint32_t value, const Ip4Block& range) { return value < range.first; });
    return it != ranges_.begin() && ip <= std::prev(it)->last;
}

PeerFilter::PeerFilter(const PeerLists& lists)
    : allow_(lists.allow), deny_(lists.deny), has_allow_(!lists.allow.empty())
{
}

}  // namespace qm
