// Every text the service client can show, pinned in one place.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/messages.hpp"

namespace qm {
namespace {

TEST(Messages, ExactTexts) {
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
        {msg::could_not_resolve("h.example"), "Could not resolve the host name h.example"},
        {msg::could_not_connect("h.example", "Connection refused"), "Could not connect to h.example: Connection refused"},
        {msg::could_not_connect("h.example", ""), "Could not connect to h.example"},
        {std::string(msg::PROXY_FAILED), "Could not reach the server through the proxy"},
        {std::string(msg::CERTIFICATE_NOT_VERIFIED), "The server's certificate could not be verified"},
        {std::string(msg::TLS_FAILED), "The secure connection to the server failed"},
        {std::string(msg::TIMED_OUT), "The server did not answer in time"},
        {std::string(msg::CONNECTION_CLOSED), "The connection closed before the server's answer was complete"},
        {std::string(msg::SEND_FAILED), "Sending the request to the server failed"},
        {std::string(msg::BODY_TOO_LARGE), "The server's answer is larger than 1 MiB"},
        {msg::request_failed("Weird server reply"), "The request failed: Weird server reply"},
        {msg::http_status(404, "Not Found"), "HTTP Error 404: Not Found"},
        {std::string(msg::TOO_MANY_REDIRECTS), "The server redirected too many times"},
        {std::string(msg::ELLIPSIS), "\u2026"},
        {std::string(msg::NOT_JSON), "The server's answer is not valid JSON"},
        {std::string(msg::NOT_AN_OBJECT), "The server's answer is not a JSON object"},
        {std::string(msg::TUNNEL_NOT_OBJECT), "The server's tunnel info is not a JSON object"},
        {msg::port_not_integer("local_port"), "The server's local_port is not an integer"},
        {std::string(msg::ANSWER_NOT_ARRAY), "The DNS answer's record list is not an array"},
        {std::string(msg::RECORD_NOT_OBJECT), "The DNS answer holds a record that is not an object"},
        {std::string(msg::ADDRESS_NOT_TEXT), "The DNS answer's address is not a text"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qm
