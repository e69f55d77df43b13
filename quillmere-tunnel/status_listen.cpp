/*
 * Reads a listen address given as a port alone, ":port" or "host:port", using the default host
 * where none is given. The last colon splits the text, port_of() checks the port, and asio parses
 * the host without looking up names. A host that is given comes back in asio's spelling.
 */
#include "quillmere-tunnel/status_listen.hpp"

#include "text/address_text.hpp"

#include <asio/ip/address.hpp>

#include <system_error>

namespace qm::cli {

namespace {

std::optional<int> port_of(std::string_view digits)
{
    // Five digits at most keep the int from overflowing: 99999 still fits and then fails the range
    // test.
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535)
        return std::nullopt;
    return port;
}

}  // namespace

std::string ListenAddress::text() const
{
    return address_text(host, port);
}

std::optional<ListenAddress> parse_listen_address(std::string_view text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        const auto port = port_of(text);
        if (!port)
            return std::nullopt;
        return ListenAddress{std::string(STATUS_LISTEN_DEFAULT_HOST), *port};
    }
    const auto port = port_of(text.substr(colon + 1));
    if (!port)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.empty())
        return ListenAddress{std::string(STATUS_LISTEN_DEFAULT_HOST), *port};
    // "[::1]:9100" gives host ::1 and port 9100, while "::1:9100" is refused below because its
    // IPv6 host has no brackets.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    // An IPv6 address only in brackets, so that its colons never mix with
    // the port's; no scope, no host name.
    if (ec || address.is_v6() != bracketed || (address.is_v6() && address.to_v6().scope_id() != 0))
        return std::nullopt;
    return ListenAddress{address.to_string(), *port};
}

}  // namespace qm::cli
