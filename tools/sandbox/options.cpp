#include "options.hpp"

#include <charconv>
#include <set>
#include <stdexcept>
#include <string_view>

namespace qm::sandbox {

std::string usage()
{
    return R"(usage: qm-sandbox [options] --tunnel TOKEN:PUBLIC_PORT:LOCAL_PORT ...

Plays the Quillmere service (DNS-over-HTTPS lookup, /tunnel/status,
/tunnel/renew) and its UDP relay on loopback. Prints one line
  READY http=PORT relay=IP tunnel=TOKEN:PORT ...
once everything listens, then runs until SIGINT/SIGTERM.

  --http-port N            HTTP port on 127.0.0.1 (0 = any free port; default 0)
  --relay-ip IP            relay address, inside 127.0.0.0/8 (default 127.0.0.1)
  --tunnel T:PUB:LOCAL     a tunnel (repeatable); PUB 0 = any free port
  --downstream v2|v1|raw   framing of datagrams sent to the client (default v2)
  --doh-fail               the lookup answers {"Status":3} without records
  --doh-answer TEXT        the lookup answers TEXT as the A record's data
  --status-error TEXT      status answers {"ok":false,"error":TEXT}
  --invalid-ports          status answers port 0
  --status-delay-ms N      status answers after N ms
  --stall                  status never answers (until the sandbox stops)
  --http-status CODE       status answers with HTTP CODE and a JSON error body
  --renew-error TEXT       renewal answers {"ok":false,"error":TEXT}
  --renew-delay-ms N       renewal answers after N ms
  --verbose                print events to stderr (tokens left out)
  --exit-on-stdin-eof      also stop when standard input reaches its end
  --help                   this text
)";
}

namespace {

long parse_int(std::string_view text, long lo, long hi, std::string_view what)
{
    long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end || value < lo || value > hi)
        throw std::invalid_argument(std::string(what) + ": not a number in " + std::to_string(lo) + ".." +
                                    std::to_string(hi) + ": " + std::string(text));
    return value;
}

// TOKEN:PUBLIC:LOCAL, split at the last two colons so a token may hold ':'.
TunnelSetup parse_tunnel(std::string_view text)
{
    const auto second = text.rfind(':');
    const auto first =
        second == std::string_view::npos || second == 0 ? std::string_view::npos : text.rfind(':', second - 1);
    if (first == std::string_view::npos || first == 0)
        throw std::invalid_argument("--tunnel wants TOKEN:PUBLIC_PORT:LOCAL_PORT");
    TunnelSetup setup;
    setup.token = std::string(text.substr(0, first));
    setup.public_port = static_cast<std::uint16_t>(
        parse_int(text.substr(first + 1, second - first - 1), 0, 65535, "--tunnel public port"));
    setup.local_port = static_cast<std::uint16_t>(parse_int(text.substr(second + 1), 0, 65535, "--tunnel local port"));
    return setup;
}

}  // namespace

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inline_value;
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        auto value = [&]() -> std::string {
            if (inline_value)
                return std::string(*inline_value);
            if (i + 1 >= argc)
                throw std::invalid_argument(std::string(arg) + " needs a value");
            return argv[++i];
        };
        auto flag = [&] {
            if (inline_value)
                throw std::invalid_argument(std::string(arg) + " takes no value");
            return true;
        };

        if (arg == "--help" || arg == "-h")
            throw std::invalid_argument("");
        else if (arg == "--http-port")
            o.http_port = static_cast<std::uint16_t>(parse_int(value(), 0, 65535, arg));
        else if (arg == "--relay-ip")
            o.relay_ip = value();
        else if (arg == "--tunnel")
            o.tunnels.push_back(parse_tunnel(value()));
        else if (arg == "--downstream") {
            const auto v = value();
            if (v == "v2")
                o.downstream = DownFraming::v2;
            else if (v == "v1")
                o.downstream = DownFraming::v1;
            else if (v == "raw")
                o.downstream = DownFraming::raw;
            else
                throw std::invalid_argument("--downstream wants v2, v1 or raw");
        } else if (arg == "--doh-fail")
            o.doh_fail = flag();
        else if (arg == "--doh-answer")
            o.doh_answer = value();
        else if (arg == "--status-error")
            o.status_error = value();
        else if (arg == "--invalid-ports")
            o.invalid_ports = flag();
        else if (arg == "--status-delay-ms")
            o.status_delay_ms = static_cast<int>(parse_int(value(), 0, 3'600'000, arg));
        else if (arg == "--stall")
            o.stall = flag();
        else if (arg == "--http-status")
            o.http_status = static_cast<int>(parse_int(value(), 100, 599, arg));
        else if (arg == "--renew-error")
            o.renew_error = value();
        else if (arg == "--renew-delay-ms")
            o.renew_delay_ms = static_cast<int>(parse_int(value(), 0, 3'600'000, arg));
        else if (arg == "--verbose")
            o.verbose = flag();
        else if (arg == "--exit-on-stdin-eof")
            o.exit_on_stdin_eof = flag();
        else
            throw std::invalid_argument("unknown option: " + std::string(arg));
    }

    // The sandbox must never send to or listen on anything but loopback.
    const auto ip = _pack_ip4(o.relay_ip);
    if (!ip || (*ip)[0] != 127)
        throw std::invalid_argument("--relay-ip must be an IPv4 address in 127.0.0.0/8");
    o.relay_ip_bytes = *ip;

    std::set<std::string> tokens;
    for (const auto& t : o.tunnels)
        if (!tokens.insert(t.token).second)
            throw std::invalid_argument("a token is given twice to --tunnel");
    return o;
}

}  // namespace qm::sandbox
