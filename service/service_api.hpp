#pragma once

#include <string>
#include <string_view>

#include "service/service_error.hpp"

namespace qm {

struct TunnelPorts {
    int port;        // the tunnel's public port on the relay
    int local_port;  // the UDP port of the user's local service
};

// Asks the service which ports the tunnel of `token` has. Both ports are in
// 1..65535. Blocks for the request; each single wait is bounded by 8 s.
// Throws ServiceError.
TunnelPorts fetch_tunnel_info(const std::string& base_url, const std::string& token);

// Resets the tunnel's expiry on the service. Each single wait of the request
// is bounded by `timeout` seconds. Throws ServiceError.
void renew_tunnel(const std::string& base_url, const std::string& token, double timeout = 8.0);

// The rules for the bodies of the service's answers, as pure functions over
// the body bytes; the calls above apply them to what the request returned.

// The status answer: a JSON object whose `ok` is set and whose `tunnel`
// holds both ports in 1..65535. Throws ServiceError with the service's
// `error` text, or the message of the first rule the body breaks.
TunnelPorts tunnel_ports_from_answer(std::string_view body);

// The renewal answer: a JSON object whose `ok` is set. Throws ServiceError.
void check_renewal_answer(std::string_view body);

}  // namespace qm
