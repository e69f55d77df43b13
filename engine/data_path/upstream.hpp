#pragma once

// Upstream, sessions to relay: the rules every backend applies to each
// datagram a session's socket received, before it frames it for the relay.
// Its pair is downstream.hpp.

#include "engine/data_path/local_target.hpp"
#include "engine/data_path/session_table.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "engine/formats/datagram_formats.hpp"
#include "engine/run/status_events.hpp"
#include "platform/socket_headers.hpp"

#include <optional>
#include <string_view>

namespace qm {

class UpstreamRules {
public:
    // `push` (may be empty) hears of the first answer the token's length
    // drops: `token_bytes` long, too long for the addressed framing.
    UpstreamRules(const UpstreamPrefixes& prefixes, const bool& use_v2, SessionTable& table, const LocalTarget& local,
                  TrafficCounters& counters, const StatusSink& push, std::size_t token_bytes);

    // The frame header for a datagram the session's socket received from
    // `source`, or nothing when it goes no further: from anyone but the
    // local service (counted), empty, dropped by the framing rules (a token
    // too long for the addressed framing: counted, and warned of once per
    // run), or too large for one UDP datagram once framed (counted as a
    // failed send).
    // A non-empty datagram from the service is the session's activity, also
    // when it is then dropped; one that goes on counts as its peer's traffic
    // toward the relay.
    std::optional<UpstreamHeader> accept(Session& session, const sockaddr* source, std::string_view payload,
                                         double now);

    // The framed datagram reached the relay's socket.
    void sent(std::size_t datagrams, std::size_t payload_bytes) const;
    void failed(std::size_t datagrams = 1) const;

private:
    const UpstreamPrefixes& prefixes_;
    const bool& use_v2_;
    SessionTable& table_;
    const LocalTarget& local_;
    TrafficCounters& counters_;
    const StatusSink& push_;
    const std::size_t token_bytes_;
    bool long_token_said_ = false;
};

}  // namespace qm
