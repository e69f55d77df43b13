#pragma once

// The command line of quillmere-tunnel, as a pure function of its arguments
// and the one environment variable it reads itself (QM_TOKEN). The token never
// comes from the command line: every user of the machine can read a
// process's arguments.

#include "platform/stop_requests.hpp"
#include "quillmere-tunnel/status_listen.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::cli {

// Where the token comes from. `text` is QM_TOKEN's value (already trimmed and
// known not to be blank), or the path given to --token-file ("-": standard
// input), which load_token reads.
struct TokenSource {
    enum class Kind { environment, file };
    Kind kind = Kind::environment;
    std::string text;

    bool operator==(const TokenSource&) const = default;
};

struct Options {
    // install_service, uninstall_service and service: Windows' service (see
    // service_host.hpp); each stands alone on the command line.
    enum class Action { run, help, version, install_service, uninstall_service, service };
    Action action = Action::run;
    TokenSource token;
    bool auto_renew = false;
    bool json = false;
    bool retry = false;                   // a failed run is followed by another, after a growing wait
    bool peers = false;                   // human lines for each peer's opening and closing
    std::optional<double> stats_seconds;  // a figures report every so many seconds, within the range below
    // The allow and deny list files, in the order given (see list_files.hpp).
    std::vector<std::string> allow_files;
    std::vector<std::string> deny_files;
    // Where the status endpoint listens (--status-listen); nothing: none.
    std::optional<ListenAddress> status_listen;

    bool operator==(const Options&) const = default;
};

// --stats takes any positive number of seconds and uses it within this range:
// the figures cannot come more often than the drain loop turns, and a report
// at least once a day keeps the interval a sane clock duration.
inline constexpr double STATS_MIN_SECONDS = 0.1;
inline constexpr double STATS_MAX_SECONDS = 86400.0;

// A command line the program refuses; exit status 2, before any request.
struct UsageError {
    std::string message;

    bool operator==(const UsageError&) const = default;
};

// Whether this build has the status endpoint (--status-listen): Windows' has
// not.
inline constexpr bool STATUS_ENDPOINT_BUILT = QM_STATUS_ENDPOINT;

struct CommandEnv {
    std::optional<std::string> qm_token;  // nullopt: unset
};

// `args` without the program name. Options take their value as the next
// argument or after "=" (--stats=10). --help and --version end the parsing
// where they stand; the first error found is the one reported. --token-file
// wins over QM_TOKEN.
std::variant<Options, UsageError> parse_command_line(const std::vector<std::string>& args, const CommandEnv& env);

// The text of --help, with this system's words for what stops a run.
std::string help_text();

// The text of --help with the given words for what stops a run; the two
// paragraphs that hold them are wrapped to lines of at most 79 columns.
std::string help_text(const StopRequestWords& stop);

}  // namespace qm::cli
