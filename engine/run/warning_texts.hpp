#pragma once

// The texts of the warnings a run gives (run_warnings.hpp, local_target.hpp):
// what is wrong, in full, as the window and the command show it, and what
// says it is over. Times are local; texts from elsewhere (the service's
// message, the resolver's) are passed on as they are, for each consumer to
// show safely.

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

}  // namespace qm::engine_text
