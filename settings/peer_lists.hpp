#pragma once

// Allow and deny lists of remote IPv4 addresses: the entries as the user
// wrote them (QM_ALLOW, QM_DENY and the command's list files), and the
// filter the data path asks about each new remote.
//
// An entry is an address ("203.0.113.9") or a CIDR block ("198.51.100.0/24"):
// four decimal parts of 0 to 255 without leading zeros (so that "010" is never
// read as octal by one tool and as decimal by another), and a prefix length
// of 0 to 32. A block whose address has bits set past its prefix
// ("1.2.3.4/24") is refused, not widened: it is as likely a mistyped address
// as a mistyped block, and quietly banning or admitting 255 other addresses
// is worse than a message at start. Entries are separated by commas and/or
// white space; in a file, "#" starts a comment that runs to the end of the
// line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// A block of addresses, host byte order, both ends included.
struct Ip4Block {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    bool operator==(const Ip4Block&) const = default;
};

// One entry; nothing when it is malformed.
std::optional<Ip4Block> parse_ip4_block(std::string_view entry);

// A list that cannot be used: the message names its source, the line (in a
// file) and the entry.
struct PeerListError {
    std::string message;

    bool operator==(const PeerListError&) const = default;
};

using PeerListResult = std::variant<std::vector<Ip4Block>, PeerListError>;

// A variable's value (`variable` names it in the message).
PeerListResult parse_peer_list_text(std::string_view variable, std::string_view text);
// A file's contents (`path` names it in the message, with the line).
PeerListResult parse_peer_list_file(std::string_view path, std::string_view contents);

// Both kinds of list, as entered; the union of two is both kinds joined.
struct PeerLists {
    std::vector<Ip4Block> allow;
    std::vector<Ip4Block> deny;

    void add(const PeerLists& other);
    bool operator==(const PeerLists&) const = default;
};

// QM_ALLOW and QM_DENY (nullopt: unset). Throws ConfigError with the
// message when an entry is malformed.
PeerLists peer_lists_from(const std::optional<std::string>& allow, const std::optional<std::string>& deny);

// A set of addresses as sorted, disjoint ranges: a lookup is a binary search
// over as many ranges as the list has at most.
class Ip4Set {
public:
    Ip4Set() = default;
    explicit Ip4Set(std::vector<Ip4Block> blocks);

    bool contains(std::uint32_t ip) const;
    bool empty() const { return ranges_.empty(); }

private:
    std::vector<Ip4Block> ranges_;
};

// Who may open a session: a remote is refused when its address is in the
// deny list, or when an allow list is set and the address is not in it. The
// empty filter refuses no one.
class PeerFilter {
public:
    PeerFilter() = default;
    explicit PeerFilter(const PeerLists& lists);

    // `ip` in host byte order.
    bool refuses(std::uint32_t ip) const
    {
        return (!deny_.empty() && deny_.contains(ip)) || (has_allow_ && !allow_.contains(ip));
    }
    bool refuses_anyone() const { return has_allow_ || !deny_.empty(); }

private:
    Ip4Set allow_;
    Ip4Set deny_;
    bool has_allow_ = false;
};

}  // namespace qm
