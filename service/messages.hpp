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
inline std::string no_tunnel_ip(std::string_view host) {
    return "Couldn't get tunnel ip for " + std::string(host);
}

// URLs.
inline constexpr std::string_view URL_NEEDS_SCHEME_AND_HOST =
    "The service address is not a full URL: it needs a scheme and a host";
inline constexpr std::string_view URL_INVALID = "The service address is not a valid URL";
inline std::string unsupported_scheme(std::string_view scheme) {
    return "Unsupported URL scheme \"" + std::string(scheme) + "\": only http and https work";
}

// Transport.
inline std::string could_not_resolve(std::string_view host) {
    return "Could not resolve the host name " + std::string(host);
}
inline std::string could_not_connect(std::string_view host, std::string_view reason) {
    std::string text = "Could not connect to " + std::string(host);
    if (!reason.empty()) text += ": " + std::string(reason);
    return text;
}
inline constexpr std::string_view PROXY_FAILED = "Could not reach the server through the proxy";
inline constexpr std::string_view CERTIFICATE_NOT_VERIFIED =
    "The server's certificate could not be verified";
inline constexpr std::string_view TLS_FAILED = "The secure connection to the server failed";
inline constexpr std::string_view TIMED_OUT = "The server did not answer in time";
inline constexpr std::string_view CONNECTION_CLOSED =
    "The connection closed before the server's answer was complete";
inline constexpr std::string_view SEND_FAILED = "Sending the request to the server failed";
inline constexpr std::string_view BODY_TOO_LARGE = "The server's answer is larger than 1 MiB";
inline std::string request_failed(std::string_view reason) {
    return "The request failed: " + std::string(reason);
}

// Statuses and redirects.
inline std::string http_status(long code, std::string_view reason) {
    return "HTTP Error " + std::to_string(code) + ": " + std::string(reason);
}
inline constexpr std::string_view TOO_MANY_REDIRECTS = "The server redirected too many times";

// Response contents.
// Ends an answer's text that was cut to fit a dialog: U+2026 in UTF-8.
inline constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
inline constexpr std::string_view NOT_JSON = "The server's answer is not valid JSON";
inline constexpr std::string_view NOT_AN_OBJECT = "The server's answer is not a JSON object";
inline constexpr std::string_view TUNNEL_NOT_OBJECT = "The server's tunnel info is not a JSON object";
inline std::string port_not_integer(std::string_view member) {
    return "The server's " + std::string(member) + " is not an integer";
}
inline constexpr std::string_view ANSWER_NOT_ARRAY = "The DNS answer's record list is not an array";
inline constexpr std::string_view RECORD_NOT_OBJECT = "The DNS answer holds a record that is not an object";
inline constexpr std::string_view ADDRESS_NOT_TEXT = "The DNS answer's address is not a text";

}  // namespace qm::msg
