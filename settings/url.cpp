/*
 * Splits a URL into scheme, user information, host and port without decoding them or checking the
 * port. It works from the left: the scheme comes off first, then "//", and the authority ends at
 * the first "/", "?" or "#". The user information is cut away before the host and port are
 * separated.
 */
#include "settings/url.hpp"

namespace qm {
namespace {

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c)
{
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme before the URL's first ":", or empty when the text before it is
// not one (or there is no ":").
std::string_view leading_scheme(std::string_view url)
{
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]))
        return {};
    for (std::size_t i = 1; i < colon; ++i) {
        if (!is_scheme_char(url[i]))
            return {};
    }
    return url.substr(0, colon);
}

// Host and port of the authority without its user information. Nothing for
// an unclosed "[" under HostBrackets::anywhere.
std::optional<UrlAuthority> split_host_port(std::string_view host_port, HostBrackets brackets)
{
    constexpr auto npos = std::string_view::npos;
    UrlAuthority parts;
    std::string_view rest;  // what follows the host
    const auto open = host_port.find('[');
    // Text before the "[" is dropped along with the brackets: "[::1]:8443" gives the host "::1"
    // and leaves ":8443".
    if (brackets == HostBrackets::anywhere && open != npos) {
        const auto close = host_port.find(']', open);
        if (close == npos)
            return std::nullopt;
        parts.host = host_port.substr(open + 1, close - open - 1);
        rest = host_port.substr(close + 1);
    } else if (brackets == HostBrackets::leading && open == 0) {
        // Here the brackets stay in the host, as in "[::1]". Without a closing one, the whole text
        // becomes the host and no port is left.
        const auto close = host_port.find(']');
        parts.host = host_port.substr(0, close == npos ? npos : close + 1);
        rest = host_port.substr(parts.host.size());
    } else {
        parts.host = host_port.substr(0, host_port.find(':'));
        rest = host_port.substr(parts.host.size());
    }
    // Searching only what follows the host keeps the colons of a bracketed IPv6 address from being
    // taken for the port's.
    if (const auto colon = rest.find(':'); colon != npos)
        parts.port = rest.substr(colon + 1);
    return parts;
}

}  // namespace

std::optional<UrlAuthority> split_url_authority(std::string_view url, HostBrackets brackets)
{
    const std::string_view scheme = leading_scheme(url);
    if (!scheme.empty())
        url.remove_prefix(scheme.size() + 1);
    // "localhost:8787" ends here: "localhost" passes as a scheme, and "8787" does not start with
    // "//". "//host" without a scheme goes on.
    if (!url.starts_with("//"))
        return std::nullopt;
    url.remove_prefix(2);
    // Cutting the authority first keeps an "@" or ":" in the path or query out of the steps below.
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));

    std::string_view userinfo;
    // The last "@" separates, so "a@b@host" gives the user information "a@b" and the host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    auto parts = split_host_port(authority, brackets);
    if (!parts)
        return std::nullopt;
    parts->scheme = scheme;
    parts->userinfo = userinfo;
    return parts;
}

}  // namespace qm
