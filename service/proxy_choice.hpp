#pragma once

// The proxy a request goes through, as the environment names it in the
// conventional way: `http_proxy` for http URLs (only in lower case, as a
// CGI environment may set HTTP_PROXY from a request header), `https_proxy`
// or `HTTPS_PROXY` for https URLs, `all_proxy` or `ALL_PROXY` for either
// when those are not set; none for a host that `no_proxy` (or `NO_PROXY`)
// names. A request is handed exactly this choice, so that a failure can name
// the proxy it went to.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct ProxyChoice {
    std::string url;    // as the variable gives it, credentials included: for the transfer only
    std::string host;   // the proxy's host (an IPv6 address without brackets)
    std::string shown;  // "host:port" (IPv6 in brackets): never a user or a password
};

// Reads a variable; nothing when it is not set.
using VariableLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy for a request to `host` (as a URL carries it: an IPv6 address
// in brackets) over `scheme` ("http" or "https"); nothing for a direct
// request. An empty variable names no proxy. `lookup` defaults to the
// process's environment.
std::optional<ProxyChoice> proxy_for(std::string_view scheme, std::string_view host, const VariableLookup& lookup = {});

// Whether the `no_proxy` list names `host`: "*" names every host; an entry
// names a host name and every name below it ("example.com" and
// ".example.com" both name "a.example.com"), an IP address itself, or a
// CIDR block ("10.0.0.0/8", "fd00::/8") the address lies in. Entries are
// separated by commas and blanks; case does not count.
bool no_proxy_names(std::string_view no_proxy, std::string_view host);

}  // namespace qm
