#pragma once

// Where the command answers status requests (--status-listen): an address of
// this machine and a TCP port. The address is loopback unless the user names
// another, so the figures stay on the machine by default.

#include <optional>
#include <string>
#include <string_view>

namespace qm::cli {

struct ListenAddress {
    std::string host;  // "127.0.0.1", "0.0.0.0", "::1", "::"
    int port = 0;      // 0: any free port, which the command then names

    // "127.0.0.1:9100", "[::1]:9100"
    std::string text() const;
    bool operator==(const ListenAddress&) const = default;
};

// The host when the value names none.
inline constexpr std::string_view STATUS_LISTEN_DEFAULT_HOST = "127.0.0.1";

// "PORT", ":PORT", "IPV4:PORT" or "[IPV6]:PORT"; PORT is 0 to 65535 in
// decimal digits. Nothing for any other text.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace qm::cli
