/*
 * Joins host and port into one string for display, with no check of either.
 */
#include "text/address_text.hpp"

namespace qm {

std::string address_text(std::string_view host, int port)
{
    // Hosts must come without brackets: "[::1]" has colons too and would get a second pair.
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string text;
    if (v6)
        text += '[';
    text += host;
    if (v6)
        text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

}  // namespace qm
