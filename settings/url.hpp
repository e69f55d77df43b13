#pragma once

#include <optional>
#include <string_view>

namespace qm {

// Where the brackets of an IPv6 literal may stand in a URL's host. The two
// readers of URLs in this program check different things, so each names its
// rule.
enum class HostBrackets {
    // A "[" anywhere after the user information opens the literal and the
    // next "]" closes it; the host is the text between them, and a "[" that
    // is never closed leaves the URL without a host. This is how a URL
    // splitter reads a host it reports.
    anywhere,
    // Only a "[" that starts the host opens the literal; the host keeps its
    // brackets and ends at the first "]" (at the end of the authority when
    // none follows). Whether what lies between is an address is left to the
    // full URL parser that reads the URL afterwards.
    leading,
};

// The parts of a URL before its path, as views into the URL text.
struct UrlAuthority {
    std::string_view scheme;    // without its ":"; empty for a scheme-relative URL ("//host/x")
    std::string_view userinfo;  // before the last "@" of the authority; empty when there is none
    std::string_view host;      // as written (no case change); may be empty
    std::string_view port;      // after the ":" that follows the host; empty when there is none
};

// Splits "scheme://userinfo@host:port/path". A scheme is a letter followed by
// letters, digits, "+", "-" or ".", ended by the URL's first ":"; without one
// the text is taken as scheme-relative. The authority follows "//" and ends at
// the first "/", "?" or "#". Nothing when no "//" follows the scheme, or when
// the host's "[" is never closed under HostBrackets::anywhere.
std::optional<UrlAuthority> split_url_authority(std::string_view url, HostBrackets brackets);

}  // namespace qm
