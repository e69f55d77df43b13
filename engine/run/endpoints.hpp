#pragma once

#include <string>

namespace qm {

// Where a run finds its service. The program uses the values baked in at build
// time; tests hand the runner their own loopback servers instead.
struct Endpoints {
    std::string service_host;  // relay host, default API host, fallback public host
    std::string doh_url;       // DNS-over-HTTPS JSON endpoint (path /resolve)
};

Endpoints built_in_endpoints();

}  // namespace qm
