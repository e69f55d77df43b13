#pragma once

// Options of the service client's requests, for the overloads below. The
// plain functions of service_api.hpp and relay_lookup.hpp use the defaults.
// Nothing in the program's configuration (environment, build settings)
// reaches these options: the tests set the trusted certificates, the tunnel
// engine sets the abort check of its start-up requests.

#include <functional>
#include <optional>
#include <string>

#include "service/relay_lookup.hpp"
#include "service/service_api.hpp"

namespace qm {

struct TransportOptions {
    // PEM certificates trusted in place of the default CA bundle. Only tests
    // set it, to trust the self-signed certificate of a loopback server. Peer
    // and host name are verified either way.
    std::string test_ca_pem;

    // Asked before the request starts and then at least once a second while
    // it runs (also while it waits for data); true ends the request at once
    // with RequestAborted. Called on the requesting thread; must not throw.
    std::function<bool()> should_abort;
};

TunnelPorts fetch_tunnel_info(const std::string& base_url, const std::string& token, const TransportOptions& options);
void renew_tunnel(const std::string& base_url, const std::string& token, double timeout,
                  const TransportOptions& options);
std::string resolve_ipv4_via_8_8_8_8(const std::string& doh_resolve_url, std::optional<std::string> hostname,
                                     double timeout, const TransportOptions& options);
// The lookup with the answer's TTL.
RelayAnswer look_up_relay(const std::string& doh_resolve_url, std::optional<std::string> hostname, double timeout,
                          const TransportOptions& options);

}  // namespace qm
