#pragma once

// The sandbox's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/datagram_formats.hpp"

namespace qm::sandbox {

// One tunnel the sandbox serves: its token, the public UDP port on the relay
// (0 until bound when any free port was asked for) and the local port that
// the status call reports.
struct TunnelSetup {
    std::string token;
    std::uint16_t public_port = 0;
    std::uint16_t local_port = 0;
};

// How what remote peers send reaches the client.
enum class DownFraming { v2, v1, raw };

struct Options {
    std::uint16_t http_port = 0;
    std::string relay_ip = "127.0.0.1";
    Ip4Bytes relay_ip_bytes{127, 0, 0, 1};
    std::vector<TunnelSetup> tunnels;
    DownFraming downstream = DownFraming::v2;

    // DNS-over-HTTPS lookup.
    bool doh_fail = false;
    std::optional<std::string> doh_answer;  // answer this text instead of the relay IP
    int doh_delay_ms = 0;
    std::optional<int> doh_ttl = 60;  // the answer's TTL; nothing: the record has none

    // Faults of the status call.
    std::optional<std::string> status_error;
    bool invalid_ports = false;
    int status_delay_ms = 0;
    bool stall = false;
    int http_status = 0;  // 0: answer normally

    // Faults of the renewal call.
    std::optional<std::string> renew_error;
    int renew_failures = 0;  // with renew_error: only this many renewals fail (0: every one)
    int renew_delay_ms = 0;

    bool verbose = false;
    bool exit_on_stdin_eof = false;
};

std::string usage();

// Throws std::invalid_argument with a message for the user.
Options parse_options(int argc, char** argv);

}  // namespace qm::sandbox
