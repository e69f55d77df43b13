#pragma once

#include <optional>
#include <string>

#include "service/service_error.hpp"

namespace qm {

// The first IPv4 address (an A record's text, unchanged) that the JSON
// DNS-over-HTTPS endpoint `doh_resolve_url` gives for `hostname`. An absent
// host name counts as empty. Each single wait of the request is bounded by
// `timeout` seconds. Throws ServiceError.
std::string resolve_ipv4_via_8_8_8_8(const std::string& doh_resolve_url, std::optional<std::string> hostname,
                                     double timeout = 3.0);

}  // namespace qm
