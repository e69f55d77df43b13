/*
 * Turns the command line into an Options value, or throws std::invalid_argument with the message
 * for the user. parse_options walks the arguments with an ArgumentCursor and offers each to
 * set_setup_option, then to set_fault_option; the one that knows the name also takes the value
 * from the cursor. Checks on the finished settings follow after the last argument. An empty
 * exception message stands for a request for help, which main answers with usage() and exit code
 * 0.
 */
#include "options.hpp"

#include <charconv>
#include <set>
#include <stdexcept>
#include <string_view>

namespace qm::sandbox {

// Names, ranges and defaults are written out by hand, so a change to an option below needs its
// line here changed too.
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
  --doh-delay-ms N         the lookup answers after N ms
  --doh-ttl N|none         the TTL of the lookup's record (default 60; none: left out)
  --status-error TEXT      status answers {"ok":false,"error":TEXT}
  --invalid-ports          status answers port 0
  --status-delay-ms N      status answers after N ms
  --stall                  status never answers (until the sandbox stops)
  --http-status CODE       status answers with HTTP CODE and a JSON error body
  --renew-error TEXT       renewal answers {"ok":false,"error":TEXT}
  --renew-failures N       with --renew-error, only the first N renewals fail
  --renew-delay-ms N       renewal answers after N ms
  --verbose                print events to stderr (tokens left out)
  --exit-on-stdin-eof      also stop when standard input reaches its end
  --help                   this text
)";
}

namespace {

// Accepts a whole decimal number within lo..hi, both included. from_chars skips no blanks and
// takes no "+", and the test of ptr against end rejects trailing text such as "80x". `what` opens
// the error message.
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
    // For "a:b:0:27015" the last colon is at 5 and the one before at 3, giving token "a:b", public
    // port 0 and local port 27015. A colon at 0 is ruled out first, since second - 1 would wrap
    // round and search the whole text again.
    const auto first =
        second == std::string_view::npos || second == 0 ? std::string_view::npos : text.rfind(':', second - 1);
    if (first == std::string_view::npos || first == 0)
        throw std::invalid_argument("--tunnel wants TOKEN:PUBLIC_PORT:LOCAL_PORT");
    TunnelSetup setup;
    setup.token = std::string(text.substr(0, first));
    // The range check comes before the cast, so no port is cut to 16 bits.
    setup.public_port = static_cast<std::uint16_t>(
        parse_int(text.substr(first + 1, second - first - 1), 0, 65535, "--tunnel public port"));
    setup.local_port = static_cast<std::uint16_t>(parse_int(text.substr(second + 1), 0, 65535, "--tunnel local port"));
    return setup;
}

// The argument being read: its name, and its value after "=" or in the next
// argument.
class ArgumentCursor {
public:
    ArgumentCursor(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // Moves to the next argument; false after the last.
    bool next()
    {
        if (++i_ >= argc_)
            return false;
        name_ = argv_[i_];
        // Without the reset, the value of an earlier "--name=value" would be taken for this
        // argument's.
        inline_value_.reset();
        // Splits at the first "=", so "--status-error=a=b" has the value "a=b". Arguments without
        // the leading "--" stay whole.
        if (auto eq = name_.find('='); name_.starts_with("--") && eq != std::string_view::npos) {
            inline_value_ = name_.substr(eq + 1);
            name_ = name_.substr(0, eq);
        }
        return true;
    }

    std::string_view name() const { return name_; }

    // Call it once per option: without an inline value it moves the cursor on, and a second call
    // would swallow another argument. The next argument is taken whatever it looks like, so
    // "--status-error --stall" sets the text "--stall".
    std::string value()
    {
        if (inline_value_)
            return std::string(*inline_value_);
        if (i_ + 1 >= argc_)
            throw std::invalid_argument(std::string(name_) + " needs a value");
        return argv_[++i_];
    }

    // Returns true or throws, so "--stall=0" is an error and not a way to switch the option off.
    bool flag() const
    {
        if (inline_value_)
            throw std::invalid_argument(std::string(name_) + " takes no value");
        return true;
    }

private:
    int argc_;
    char** argv_;
    // Starts on the program name; next() increments first and so begins with argv[1].
    int i_ = 0;
    // This view and the inline value point into argv, which must outlive the cursor.
    std::string_view name_;
    // Empty optional means no "=" was given; "--name=" holds an empty text, which counts as a
    // value.
    std::optional<std::string_view> inline_value_;
};

DownFraming parse_downstream(const std::string& text)
{
    if (text == "v2")
        return DownFraming::v2;
    if (text == "v1")
        return DownFraming::v1;
    if (text == "raw")
        return DownFraming::raw;
    throw std::invalid_argument("--downstream wants v2, v1 or raw");
}

// The options that set up the service and the relay; false for any other.
bool set_setup_option(ArgumentCursor& arg, Options& o)
{
    // value() leaves name() unchanged, so the order in which the call's arguments are evaluated
    // does not matter. A repeated option overwrites its earlier value, except --tunnel, which
    // appends.
    if (arg.name() == "--http-port")
        o.http_port = static_cast<std::uint16_t>(parse_int(arg.value(), 0, 65535, arg.name()));
    else if (arg.name() == "--relay-ip")
        o.relay_ip = arg.value();
    else if (arg.name() == "--tunnel")
        o.tunnels.push_back(parse_tunnel(arg.value()));
    else if (arg.name() == "--downstream")
        o.downstream = parse_downstream(arg.value());
    else if (arg.name() == "--verbose")
        o.verbose = arg.flag();
    else if (arg.name() == "--exit-on-stdin-eof")
        o.exit_on_stdin_eof = arg.flag();
    else
        return false;
    // True means the name was known; a bad value has thrown before this point.
    return true;
}

// The faults of the lookup, the status call and the renewal; false for any
// other option.
bool set_fault_option(ArgumentCursor& arg, Options& o)
{
    if (arg.name() == "--doh-fail")
        o.doh_fail = arg.flag();
    else if (arg.name() == "--doh-answer")
        o.doh_answer = arg.value();
    else if (arg.name() == "--status-error")
        o.status_error = arg.value();
    else if (arg.name() == "--invalid-ports")
        o.invalid_ports = arg.flag();
    else if (arg.name() == "--doh-ttl") {
        // Kept in a variable because it is used twice, while value() may be called only once.
        const std::string value = arg.value();
        o.doh_ttl = value == "none" ? std::nullopt
                                    : std::optional<int>(static_cast<int>(parse_int(value, 0, 86400, arg.name())));
    } else if (arg.name() == "--doh-delay-ms")
        o.doh_delay_ms = static_cast<int>(parse_int(arg.value(), 0, 3'600'000, arg.name()));
    else if (arg.name() == "--status-delay-ms")
        o.status_delay_ms = static_cast<int>(parse_int(arg.value(), 0, 3'600'000, arg.name()));
    else if (arg.name() == "--stall")
        o.stall = arg.flag();
    else if (arg.name() == "--http-status")
        o.http_status = static_cast<int>(parse_int(arg.value(), 100, 599, arg.name()));
    else if (arg.name() == "--renew-error")
        o.renew_error = arg.value();
    else if (arg.name() == "--renew-failures")
        o.renew_failures = static_cast<int>(parse_int(arg.value(), 0, 1'000'000, arg.name()));
    else if (arg.name() == "--renew-delay-ms")
        o.renew_delay_ms = static_cast<int>(parse_int(arg.value(), 0, 3'600'000, arg.name()));
    else
        return false;
    return true;
}

// The sandbox must never send to or listen on anything but loopback.
void check_relay_ip(Options& o)
{
    // Runs for the default address too, since the relay is built from relay_ip_bytes, filled in
    // here.
    const auto ip = _pack_ip4(o.relay_ip);
    if (!ip || (*ip)[0] != 127)
        throw std::invalid_argument("--relay-ip must be an IPv4 address in 127.0.0.0/8");
    o.relay_ip_bytes = *ip;
}

void check_tokens_differ(const Options& o)
{
    // The HTTP handlers look tunnels up in a map keyed by token, where a second tunnel with the
    // same token would be dropped.
    std::set<std::string> tokens;
    for (const auto& t : o.tunnels)
        if (!tokens.insert(t.token).second)
            throw std::invalid_argument("a token is given twice to --tunnel");
}

}  // namespace

Options parse_options(int argc, char** argv)
{
    Options o;
    ArgumentCursor arg(argc, argv);
    while (arg.next()) {
        if (arg.name() == "--help" || arg.name() == "-h")
            throw std::invalid_argument("");
        // A setter that returns false has not touched the cursor, so the second one sees the same
        // argument.
        if (!set_setup_option(arg, o) && !set_fault_option(arg, o))
            throw std::invalid_argument("unknown option: " + std::string(arg.name()));
    }
    // Left until all arguments are read, so the order of the options makes no difference.
    check_relay_ip(o);
    check_tokens_differ(o);
    return o;
}

}  // namespace qm::sandbox
