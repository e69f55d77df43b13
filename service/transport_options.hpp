#pragma once

// Internal to the service client and its tests. The program itself only ever
// calls the plain functions of service_api.hpp and relay_lookup.hpp, which use
// the default options; nothing in its configuration (environment, build
// settings) reaches these overloads.

#include <optional>
#include <string>

#include "service/service_api.hpp"

namespace qm {

struct TransportOptions {
    // PEM certificates trusted in place of the default CA bundle. Only tests
    // set it, to trust the self-signed certificate of a loopback server. Peer
    // and host name are verified either way.
    std::string test_ca_pem;
};

TunnelPorts fetch_tunnel_info(const std::string& base_url, const std::string& token,
                              const TransportOptions& options);
void renew_tunnel(const std::string& base_url, const std::string& token, double timeout,
                  const TransportOptions& options);
std::string resolve_ipv4_via_8_8_8_8(const std::string& doh_resolve_url,
                                     std::optional<std::string> hostname, double timeout,
                                     const TransportOptions& options);

}  // namespace qm
