#pragma once

// The texts of the warnings a run gives (run_warnings.hpp, local_target.hpp,
// relay_watch.hpp, upstream.hpp):
// what is wrong, in full, as the window and the command show it, and what
// says it is over. Times are local; texts from elsewhere (the service's
// message, the resolver's) are passed on as they are, for each consumer to
// show safely.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::engine_text {

// Trouble::renewal
inline std::string renewal_failed(std::string_view when, std::string_view reason, std::string_view expires)
{
    return "Renewal failed at " + std::string(when) + " (" + std::string(reason) + "); the tunnel expires by " +
           std::string(expires) + " unless a renewal succeeds";
}
inline std::string renewal_succeeded(std::string_view when, std::string_view expires)
{
    return "Renewal succeeded at " + std::string(when) + "; the tunnel expires at " + std::string(expires);
}

// Trouble::local_server; `address` is "host:port".
inline std::string local_server_not_answering(std::string_view address)
{
    return "Local server " + std::string(address) + " is not answering";
}
inline std::string local_server_answering(std::string_view address)
{
    return "Local server " + std::string(address) + " is answering again";
}

// Trouble::local_host
inline std::string local_host_unresolved(std::string_view host, std::string_view reason)
{
    return "Local host " + std::string(host) + " does not resolve: " + std::string(reason);
}
inline std::string local_host_resolved(std::string_view host, std::string_view address)
{
    return "Local host " + std::string(host) + " resolves again, to " + std::string(address);
}
// The resolver gave no error but no address either.
inline constexpr std::string_view LOCAL_HOST_HAS_NO_ADDRESS = "it has no IPv4 or IPv6 address";

// Trouble::relay (relay_watch.hpp); `address` is "ip:port". While both hold,
// the refusal is said first, then ". ", then the failed lookup.
inline std::string relay_refuses(std::string_view address)
{
    return "Relay " + std::string(address) + " refuses the HELLOs (port unreachable)";
}
inline std::string relay_lookup_failed(std::string_view why, std::string_view relay_ip)
{
    return "Relay lookup failed (" + std::string(why) + "); the tunnel stays at " + std::string(relay_ip);
}
// The end: the relay the tunnel is at takes the HELLOs (after a refusal),
// the lookup answers (after it failed), or both.
inline std::string relay_takes_hellos(std::string_view address, bool lookup_answers_too)
{
    return "Relay " + std::string(address) + " takes the HELLOs again" +
           (lookup_answers_too ? ", and its lookup answers again" : "");
}
inline std::string relay_lookup_answers(std::string_view relay_ip)
{
    return "Relay lookup answers again; the tunnel is at " + std::string(relay_ip);
}

// Trouble::long_token: a token too long for the addressed framing the relay
// has switched to, so that every answer of the local server is dropped.
inline std::string token_too_long(std::size_t token_bytes, std::size_t limit)
{
    return "The token is " + std::to_string(token_bytes) +
           " bytes long, but the relay's addressed framing carries at most " + std::to_string(limit) +
           ": every answer of the local server is dropped";
}

}  // namespace qm::engine_text
