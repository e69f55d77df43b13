// Every text the service client can show, pinned in one place.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/messages.hpp"

namespace qm {
namespace {

// Each pair holds what the messages header yields and the full wording expected, so a change of
// wording there has to be made here too. The builder functions are called with sample arguments
// that show where each part lands. Two of them are called with an empty argument as well:
// could_not_connect without a reason ends after the address, with no colon, and request_failed
// without an address leaves out the "at" part but keeps its reason.
TEST(Messages, ExactTexts) {
    // Both halves are std::string, so the constants are converted explicitly while the builders'
    // results go in as they are. The service name is an argument: "tunnel service" and "relay
    // lookup" run through the same builders, and the sentence has to read well with either. The
    // ellipsis is a single code point, which matters where shortened texts are counted in code
    // points.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(msg::FETCH_FAILED), "Failed to fetch tunnel status."},
        {std::string(msg::RENEW_FAILED), "Renew failed."},
        {std::string(msg::INVALID_PORT_INFO), "Server returned invalid port info."},
        {std::string(msg::INVALID_HOSTNAME), "Invalid hostname"},
        {msg::no_tunnel_ip("tunnel.quillmere.net"), "Couldn't get tunnel ip for tunnel.quillmere.net"},
        {std::string(msg::URL_NEEDS_SCHEME_AND_HOST),
         "The service address is not a full URL: it needs a scheme and a host"},
        {std::string(msg::URL_INVALID), "The service address is not a valid URL"},
        {msg::unsupported_scheme("ftp"), "Unsupported URL scheme \"ftp\": only http and https work"},
        {msg::could_not_resolve("tunnel service", "h.example"),
         "Could not resolve the host name h.example of the tunnel service"},
        {msg::could_not_connect("tunnel service", "127.0.0.1:8787", "Connection refused"),
         "Could not connect to the tunnel service at 127.0.0.1:8787: Connection refused"},
        {msg::could_not_connect("relay lookup", "[::1]:443", ""), "Could not connect to the relay lookup at [::1]:443"},
        {msg::proxy_failed("tunnel service", "h.example:443"),
         "Could not reach the tunnel service at h.example:443 through the proxy"},
        {msg::certificate_not_verified("relay lookup", "h.example:443"),
         "The certificate of the relay lookup at h.example:443 could not be verified"},
        {msg::tls_failed("tunnel service", "h.example:443"),
         "The secure connection to the tunnel service at h.example:443 failed"},
        {msg::timed_out("tunnel service", "h.example:443"), "The tunnel service at h.example:443 did not answer in time"},
        {msg::connection_closed("relay lookup", "h.example:80"),
         "The connection to the relay lookup at h.example:80 closed before the answer was complete"},
        {msg::send_failed("tunnel service", "h.example:80"), "Sending the request to the tunnel service at h.example:80 failed"},
        {msg::body_too_large("tunnel service", "h.example:80"),
         "The answer of the tunnel service at h.example:80 is larger than 1 MiB"},
        {msg::request_failed("relay lookup", "h.example:80", "Weird server reply"),
         "The request to the relay lookup at h.example:80 failed: Weird server reply"},
        {msg::request_failed("tunnel service", "", "out of memory"), "The request to the tunnel service failed: out of memory"},
        {msg::http_status(404, "Not Found", "tunnel service", "h.example:443"),
         "HTTP Error 404: Not Found (from the tunnel service at h.example:443)"},
        {msg::too_many_redirects("tunnel service", "h.example:443"),
         "The tunnel service at h.example:443 redirected too many times"},
        {msg::redirect_to_http_refused("plain.example:80", "tunnel service", "h.example:443"),
         "Refused a redirect from https to http at plain.example:80 (from the tunnel service at h.example:443)"},
        {std::string(msg::ELLIPSIS), "\u2026"},
        {std::string(msg::NOT_JSON), "The server's answer is not valid JSON"},
        {std::string(msg::NOT_AN_OBJECT), "The server's answer is not a JSON object"},
        {std::string(msg::TUNNEL_NOT_OBJECT), "The server's tunnel info is not a JSON object"},
        {msg::port_not_integer("local_port"), "The server's local_port is not an integer"},
        {std::string(msg::ANSWER_NOT_ARRAY), "The DNS answer's record list is not an array"},
        {std::string(msg::RECORD_NOT_OBJECT), "The DNS answer holds a record that is not an object"},
        {std::string(msg::ADDRESS_NOT_TEXT), "The DNS answer's address is not a text"},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each text
    // that differs. No trace is added, because a failed comparison prints both strings and these
    // identify the entry.
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qm
