#pragma once

// Whether the service requests can start from a base URL, asked before a
// run is started (settings/setting_checks.hpp gives the messages).

#include <string>

namespace qm {

// True when the URL parser of the requests takes the status request's URL
// made from `base_url` (without its token), exactly as the request will
// read it. The scheme and the host are checked by the settings themselves.
bool service_url_parses(const std::string& base_url);

}  // namespace qm
