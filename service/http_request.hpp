#pragma once

#include <optional>
#include <string>

#include "service/transport_options.hpp"

namespace qm {

struct HttpRequest {
    std::string url;
    std::optional<std::string> json_body;  // set: a POST of this JSON text; else a GET
    double timeout = 8.0;                  // seconds, for each single wait
    std::string name = "tunnel service";   // what the request is for, in every failure's message
};

// Upper bound on a response body; a larger one fails the request.
inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;

// Sends the request in the service client's request form, follows redirects
// (never one from https to http) and returns the raw body of the final 2xx
// response. Any other outcome
// throws ServiceError with a message that never holds the URL.
std::string perform_http_request(const HttpRequest& request, const TransportOptions& options = {});

}  // namespace qm
