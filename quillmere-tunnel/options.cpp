#include "quillmere-tunnel/options.hpp"

#include "quillmere-tunnel/service_host.hpp"
#include "settings/run_config.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace qm::cli {

namespace {

// Used for "--token X" and "--token=X" alike, since split() cuts the value off the name. The text
// does not repeat what was typed.
constexpr std::string_view TOKEN_ON_COMMAND_LINE =
    "the token is not taken from the command line, where every user of this machine can read it: "
    "set QM_TOKEN, or put it in a file and use --token-file PATH (- reads standard input)";

constexpr std::string_view STATUS_LISTEN_HELP =
    "  --status-listen ADDRESS:PORT\n"
    "                     answer HTTP requests for /metrics (Prometheus), /healthz\n"
    "                     and /peers at ADDRESS:PORT; PORT or :PORT alone listens\n"
    "                     on 127.0.0.1 only\n";

constexpr std::string_view SERVICE_HELP = "  --install-service  install the Windows service QuillmereTunnel (as an\n"
                                          "                     administrator): it starts at boot and runs the tunnel\n"
                                          "                     with renewal, --retry and the token in the file\n"
                                          "                     %ProgramData%\\Quillmere Tunnel\\token.txt, its lines\n"
                                          "                     going to service.log beside it\n"
                                          "  --uninstall-service\n"
                                          "                     stop the service and remove it\n"
                                          "  --service          what the service manager starts (not for a console)\n";

// Splits "--name=value" into name and value; other arguments have no value.
struct Argument {
    // Both views point into the argument they were split from, so that string must outlive them;
    // value_of() makes a copy for what is kept.
    std::string_view name;
    // Empty but present for "--name=", absent for "--name": the two are treated differently.
    std::optional<std::string_view> value;
};

Argument split(std::string_view arg)
{
    // The first "=" splits, so "--token-file=a=b" names the path "a=b". Short options are not
    // split: "-h=1" stays whole and ends up as an unknown option.
    if (arg.starts_with("--"))
        if (const auto eq = arg.find('='); eq != std::string_view::npos)
            return {arg.substr(0, eq), arg.substr(eq + 1)};
    return {arg, std::nullopt};
}

Options only(Options::Action action)
{
    // Starts from fresh Options, so switches read earlier on the line do not carry over.
    Options options;
    options.action = action;
    return options;
}

// The option's value: after "=" or the next argument, which `i` then passes.
std::optional<std::string> value_of(const Argument& arg, const std::vector<std::string>& args, std::size_t& i)
{
    // An empty value after "=" still counts as given, and the next argument is left alone.
    if (arg.value)
        return std::string(*arg.value);
    // The next argument is taken whatever it looks like: "--token-file --json" names a file
    // "--json". This is also what lets "-" through as a path.
    if (i + 1 < args.size())
        return args[++i];
    return std::nullopt;
}

std::optional<UsageError> refuse_value(const Argument& arg)
{
    if (arg.value)
        return UsageError{std::string(arg.name) + " takes no value"};
    return std::nullopt;
}

// --help, -h and --version end the parsing where they stand.
std::variant<Options, UsageError> ending_option(const Argument& arg)
{
    // "--help=1" is a usage error, not a request for help.
    if (auto e = refuse_value(arg))
        return *e;
    return only(arg.name == "--version" ? Options::Action::version : Options::Action::help);
}

std::optional<UsageError> set_switch(const Argument& arg, Options& options)
{
    if (auto e = refuse_value(arg))
        return e;
    bool& flag = arg.name == "--json"    ? options.json
                 : arg.name == "--retry" ? options.retry
                 : arg.name == "--peers" ? options.peers
                                         : options.auto_renew;
    flag = true;
    return std::nullopt;
}

std::optional<UsageError> set_stats(const std::optional<std::string>& text, Options& options)
{
    if (!text)
        return UsageError{"--stats needs a number of seconds"};
    const auto seconds = parse_decimal_float(*text);
    // The test for finite numbers must stand beside the comparison: NaN <= 0 is false and would
    // pass, and infinity would be clamped to the upper bound.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0)
        return UsageError{"--stats needs a positive number of seconds, not '" + *text + "'"};
    // A positive number out of range is no error: it moves to the nearer bound.
    options.stats_seconds = std::clamp(*seconds, STATS_MIN_SECONDS, STATS_MAX_SECONDS);
    return std::nullopt;
}

std::optional<UsageError> set_token_file(std::optional<std::string> path, std::optional<std::string>& token_file)
{
    if (!path || path->empty())
        return UsageError{"--token-file needs a path (- reads standard input)"};
    // Given twice, the later path wins.
    token_file = std::move(*path);
    return std::nullopt;
}

std::optional<UsageError> add_list_file(const Argument& arg, std::optional<std::string> path,
                                        std::vector<std::string>& files)
{
    if (!path || path->empty())
        return UsageError{std::string(arg.name) + " needs a path"};
    files.push_back(std::move(*path));
    return std::nullopt;
}

std::optional<UsageError> set_status_listen(const std::optional<std::string>& text, Options& options)
{
    if (!text)
        return UsageError{"--status-listen needs ADDRESS:PORT, or PORT alone for 127.0.0.1:PORT"};
    options.status_listen = parse_listen_address(*text);
    if (!options.status_listen)
        return UsageError{"--status-listen needs PORT, :PORT, IPV4:PORT or [IPV6]:PORT (PORT 0 to 65535), not '" +
                          *text + "'"};
    return std::nullopt;
}

bool is_service_option(std::string_view name)
{
    return name == "--install-service" || name == "--uninstall-service" || name == "--service";
}

// The service's options stand alone: the service's run is fixed. Systems
// whose services run the command otherwise have none.
std::variant<Options, UsageError> service_option(const Argument& arg, std::size_t argument_count)
{
    if (!SERVICE_HOST_BUILT)
        return UsageError{std::string(arg.name) +
                          " is for Windows: here a systemd unit (quillmere-tunnel@NAME) runs the tunnel as a "
                          "service"};
    if (auto e = refuse_value(arg))
        return *e;
    if (argument_count != 1)
        return UsageError{std::string(arg.name) + " stands alone: the service's run is fixed (see --help)"};
    return only(arg.name == "--install-service"     ? Options::Action::install_service
                : arg.name == "--uninstall-service" ? Options::Action::uninstall_service
                                                    : Options::Action::service);
}

UsageError unknown_argument(const Argument& arg, const std::string& whole)
{
    // For an option only the name is quoted, without its value. A lone "-" is no option here and
    // is reported as an unexpected argument.
    if (arg.name.starts_with("-") && arg.name != "-")
        return UsageError{"unknown option '" + std::string(arg.name) + "'"};
    return UsageError{"unexpected argument '" + whole + "' (the token is read from QM_TOKEN or --token-file)"};
}

// --token-file wins over QM_TOKEN, which must not be blank.
std::variant<Options, UsageError> with_token(Options options, std::optional<std::string> token_file,
                                             const CommandEnv& env)
{
    if (token_file) {
        options.token = {TokenSource::Kind::file, std::move(*token_file)};
        return options;
    }
    if (!env.qm_token)
        return UsageError{"no token: set QM_TOKEN, or use --token-file PATH (- reads standard input)"};
    // Trimmed before the test, so a variable of spaces alone counts as blank, and the stored token
    // has no blanks around it.
    std::string token = trim_unicode(*env.qm_token);
    if (token.empty())
        return UsageError{"no token: QM_TOKEN is blank"};
    options.token = {TokenSource::Kind::environment, std::move(token)};
    return options;
}

// `text` as lines of at most HELP_COLUMNS, broken at spaces (a longer word
// stands alone), each ending in a newline.
std::string wrapped(std::string_view text)
{
    constexpr std::size_t HELP_COLUMNS = 79;
    std::string out;
    std::size_t line_start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        // For the last word find() gives npos, and min() turns that into the end of the text.
        // `pos` then passes the end and the loop stops.
        const std::size_t space = std::min(text.find(' ', pos), text.size());
        const std::string_view word = text.substr(pos, space - pos);
        // The 1 is the space before the word. On a line of 75 a word of 3 makes 79 and fits; one
        // of 4 makes 80 and starts a new line. The first test keeps an overlong word from leaving
        // an empty line before it.
        if (out.size() > line_start && out.size() - line_start + 1 + word.size() > HELP_COLUMNS) {
            out += '\n';
            line_start = out.size();
        } else if (out.size() > line_start) {
            out += ' ';
        }
        out += word;
        pos = space + 1;
    }
    return out + '\n';
}

}  // namespace

std::variant<Options, UsageError> parse_command_line(const std::vector<std::string>& args, const CommandEnv& env)
{
    Options options;
    std::optional<std::string> token_file;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const Argument arg = split(args[i]);
        std::optional<UsageError> error;
        if (arg.name == "--token")
            return UsageError{std::string(TOKEN_ON_COMMAND_LINE)};
        if (arg.name == "--help" || arg.name == "-h" || arg.name == "--version")
            return ending_option(arg);
        if (is_service_option(arg.name))
            return service_option(arg, args.size());
        if (arg.name == "--auto-renew" || arg.name == "--json" || arg.name == "--retry" || arg.name == "--peers")
            error = set_switch(arg, options);
        else if (arg.name == "--stats")
            error = set_stats(value_of(arg, args, i), options);
        else if (arg.name == "--token-file")
            error = set_token_file(value_of(arg, args, i), token_file);
        else if (arg.name == "--allow-file" || arg.name == "--deny-file")
            error = add_list_file(arg, value_of(arg, args, i),
                                  arg.name == "--allow-file" ? options.allow_files : options.deny_files);
        else if (STATUS_ENDPOINT_BUILT && arg.name == "--status-listen")
            error = set_status_listen(value_of(arg, args, i), options);
        else
            return unknown_argument(arg, args[i]);
        if (error)
            return *error;
    }
    return with_token(std::move(options), std::move(token_file), env);
}

std::vector<std::string> service_run_arguments(const std::string& token_file)
{
    return {"--token-file", token_file, "--auto-renew", "--retry"};
}

std::string help_text()
{
    return help_text(stop_request_words());
}

std::string help_text(const StopRequestWords& stop)
{
    const std::string purpose =
        wrapped("Makes the UDP server on this machine (QM_LOCAL_HOST, 127.0.0.1 by default) reachable at a "
                "public address on the Quillmere relay, until " +
                std::string(stop.until) + ".");
    const std::string exit_status = wrapped("Exit status: 0 after " + std::string(stop.stopped) +
                                            ", 1 when the tunnel failed (without --retry), 2 for a usage error.");
    return "Usage: quillmere-tunnel [OPTIONS]\n\n" + purpose + R"(
The token comes from QM_TOKEN or from --token-file, never from the command
line, where every user of the machine can read it.

Options:
  --token-file PATH  read the token from PATH (- reads standard input)
  --auto-renew       renew the tunnel every 60 seconds
  --json             one JSON object per line for every event
  --retry            after a failed run, run again after a wait that grows
                     from 5 seconds to at most 5 minutes
  --stats SECONDS    report the traffic figures every SECONDS (0.1 to 86400;
                     a value outside is taken as the nearer bound)
  --allow-file FILE  admit only remotes whose IPv4 address is in FILE
  --deny-file FILE   refuse remotes whose IPv4 address is in FILE (each file:
                     addresses and CIDR blocks, "#" comments; may be given
                     more than once; )" +
           std::string(stop.reload) + R"()
  --peers            one line as each remote peer comes and goes, with the
                     address the local server sees it at (for log tools)
)" + std::string(STATUS_ENDPOINT_BUILT ? STATUS_LISTEN_HELP : "") +
           std::string(SERVICE_HOST_BUILT ? SERVICE_HELP : "") + R"(  --version          print the version and exit
  --help             print this help and exit

Environment: QM_TOKEN, QM_BASE_URL, QM_LOCAL_HOST, QM_HELLO_INTERVAL,
QM_SESSION_IDLE_SEC, QM_MAX_SESSIONS (the most peers served at once),
QM_DATA_PATH (auto, epoll or io_uring), QM_UDP_OFFLOAD (auto, or off: one
datagram per send), QM_PEER_SOURCE (per-ip: each remote IP its own
127.x.y.z at the local server, or shared: all from one), QM_PROXY_PROTOCOL
(off, or v2: a PROXY protocol v2 header in front of each datagram to the
local server), QM_ALLOW, QM_DENY (addresses and CIDR blocks, as in the
files), http_proxy, https_proxy, all_proxy, no_proxy.

)" + exit_status +
           (stop.others.empty() ? std::string() : std::string(1, '\n').append(wrapped(stop.others)));
}

}  // namespace qm::cli
