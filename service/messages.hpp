#pragma once

#include <string>
#include <string_view>

// Every text the service client shows to the user. None of them may ever hold
// the token or a URL's query, so the composed ones take only a host, a scheme,
// a status line or a system error text.
namespace qm::msg {

// Fixed by the service's contract with the user.
inline constexpr std::string_view FETCH_FAILED = "Failed to fetch tunnel status.";
inline constexpr std::string_view RENEW_FAILED = "Renew failed.";
inline constexpr std::string_view INVALID_PORT_INFO = "Server returned invalid port info.";
inline constexpr std::string_view INVALID_HOSTNAME = "Invalid hostname";
inline std::string no_tunnel_ip(std::string_view host)
{
    return "Couldn't get tunnel ip for " + std::string(host);
}

// URLs.
inline constexpr std::string_view URL_NEEDS_SCHEME_AND_HOST =
    "The service address is not a full URL: it needs a scheme and a host";
inline constexpr std::string_view URL_INVALID = "The service address is not a valid URL";
inline std::string unsupported_scheme(std::string_view scheme)
{
    return "Unsupported URL scheme \"" + std::string(scheme) + "\": only http and https work";
}

// Transport. Each names the request (`what`: "tunnel service", "relay
// lookup") and the host and port it went to (`where`: "127.0.0.1:8787"), so
// the user can tell which of the two services failed and at which address.
namespace detail {
inline std::string at(std::string_view what, std::string_view where)
{
    std::string text = "the " + std::string(what);
    if (!where.empty())
        text += " at " + std::string(where);
    return text;
}
}  // namespace detail
inline std::string could_not_resolve(std::string_view what, std::string_view host)
{
    return "Could not resolve the host name " + std::string(host) + " of the " + std::string(what);
}
inline std::string could_not_connect(std::string_view what, std::string_view where, std::string_view reason)
{
    std::string text = "Could not connect to " + detail::at(what, where);
    if (!reason.empty())
        text += ": " + std::string(reason);
    return text;
}
inline std::string proxy_failed(std::string_view what, std::string_view where)
{
    return "Could not reach " + detail::at(what, where) + " through the proxy";
}
// A request through a proxy that could not be reached: `proxy` is its
// "host:port" (never its user or password), `where` the request's target.
inline std::string could_not_resolve_proxy(std::string_view what, std::string_view where, std::string_view proxy_host)
{
    return "Could not resolve the host name " + std::string(proxy_host) + " of the proxy for " +
           detail::at(what, where);
}
inline std::string could_not_connect_to_proxy(std::string_view what, std::string_view where, std::string_view proxy,
                                              std::string_view reason)
{
    std::string text = "Could not connect to the proxy " + std::string(proxy) + " for " + detail::at(what, where);
    if (!reason.empty())
        text += ": " + std::string(reason);
    return text;
}
// The proxy did not answer in time while the connection through it was
// being set up.
inline std::string proxy_timed_out(std::string_view what, std::string_view where, std::string_view proxy)
{
    return "The proxy " + std::string(proxy) + " did not answer in time for " + detail::at(what, where);
}
// The connection through the proxy was set up; no answer came in time.
inline std::string timed_out_through_proxy(std::string_view what, std::string_view where, std::string_view proxy)
{
    std::string text = detail::at(what, where) + " did not answer in time through the proxy " + std::string(proxy);
    text[0] = 'T';
    return text;
}
inline std::string certificate_not_verified(std::string_view what, std::string_view where)
{
    return "The certificate of " + detail::at(what, where) + " could not be verified";
}
inline std::string tls_failed(std::string_view what, std::string_view where)
{
    return "The secure connection to " + detail::at(what, where) + " failed";
}
inline std::string timed_out(std::string_view what, std::string_view where)
{
    std::string text = detail::at(what, where) + " did not answer in time";
    text[0] = 'T';
    return text;
}
inline std::string connection_closed(std::string_view what, std::string_view where)
{
    return "The connection to " + detail::at(what, where) + " closed before the answer was complete";
}
inline std::string send_failed(std::string_view what, std::string_view where)
{
    return "Sending the request to " + detail::at(what, where) + " failed";
}
inline std::string body_too_large(std::string_view what, std::string_view where)
{
    return "The answer of " + detail::at(what, where) + " is larger than 1 MiB";
}
inline std::string request_failed(std::string_view what, std::string_view where, std::string_view reason)
{
    return "The request to " + detail::at(what, where) + " failed: " + std::string(reason);
}

// Statuses and redirects.
inline std::string http_status(long code, std::string_view reason, std::string_view what, std::string_view where)
{
    return "HTTP Error " + std::to_string(code) + ": " + std::string(reason) + " (from " + detail::at(what, where) +
           ")";
}
inline std::string too_many_redirects(std::string_view what, std::string_view where)
{
    std::string text = detail::at(what, where) + " redirected too many times";
    text[0] = 'T';
    return text;
}
// A redirect from https to http would carry the request (and the answer that
// decides which local port becomes public) in the clear. `target` is the
// host:port the redirect pointed to, `where` the server that sent it.
inline std::string redirect_to_http_refused(std::string_view target, std::string_view what, std::string_view where)
{
    return "Refused a redirect from https to http at " + std::string(target) + " (from " + detail::at(what, where) +
           ")";
}

// Response contents.
// Ends an answer's text that was cut to fit a dialog: U+2026 in UTF-8.
inline constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
inline constexpr std::string_view NOT_JSON = "The server's answer is not valid JSON";
inline constexpr std::string_view NOT_AN_OBJECT = "The server's answer is not a JSON object";
inline constexpr std::string_view TUNNEL_NOT_OBJECT = "The server's tunnel info is not a JSON object";
inline std::string port_not_integer(std::string_view member)
{
    return "The server's " + std::string(member) + " is not an integer";
}
inline constexpr std::string_view ANSWER_NOT_ARRAY = "The DNS answer's record list is not an array";
inline constexpr std::string_view RECORD_NOT_OBJECT = "The DNS answer holds a record that is not an object";
inline constexpr std::string_view ADDRESS_NOT_TEXT = "The DNS answer's address is not a text";

}  // namespace qm::msg
