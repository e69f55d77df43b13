#pragma once

#include <string>
#include <string_view>

namespace qm {

// "host:port" as the user reads it: an IPv6 address (a host with a colon)
// in brackets, so that its colons stay apart from the port's:
// "127.0.0.1:53640", "[::1]:39811", "game-server.lan:27015".
std::string address_text(std::string_view host, int port);

}  // namespace qm
