#pragma once

// The HTTP side of the sandbox: the DNS-over-HTTPS JSON lookup, the tunnel
// service's status and renewal calls, and the /debug views of the event log.

#include <vector>

#include <httplib.h>

#include "event_log.hpp"
#include "options.hpp"
#include "relay.hpp"
#include "stop_signal.hpp"

namespace qm::sandbox {

// `tunnels` carry their bound public ports. The handlers keep references to
// `relay`, `log` and `stop`, which must outlive the server.
void install_routes(httplib::Server& server, const Options& options, std::vector<TunnelSetup> tunnels, Relay& relay,
                    EventLog& log, const StopSignal& stop);

}  // namespace qm::sandbox
