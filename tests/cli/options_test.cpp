// The command line: every option, every way of getting the token, and every
// refusal, with the message a user reads.

#include "quillmere-tunnel/options.hpp"
#include "quillmere-tunnel/service_host.hpp"

#include <gtest/gtest.h>

namespace qm::cli {

// Readable failures.
void PrintTo(const Options& o, std::ostream* os)
{
    *os << "{action " << static_cast<int>(o.action) << ", token " << static_cast<int>(o.token.kind) << " '"
        << o.token.text << "', auto_renew " << o.auto_renew << ", json " << o.json << ", retry " << o.retry
        << ", stats " << o.stats_seconds.value_or(-1) << "}";
}

namespace {

// One row of the command-line table: the arguments and the environment go in, and either the
// parsed options or the refusal comes out. The alternative that `expected` holds also picks the
// branch the test takes, so a row cannot ask for both.
struct ParseCase {
    // GoogleTest finds this friend through the argument's type and prints a failing row by its
    // name. It sits inside the struct so that every row type in this program can have its own.
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

    // Becomes the last part of the test's name, so it must be unique in the table and keep to
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    std::vector<std::string> args;
    // `nullopt` stands for a variable that is not set and "" for one that is set but blank. The
    // two must stay apart because they are refused with different messages: "no token: set
    // QM_TOKEN, ..." and "no token: QM_TOKEN is blank".
    std::optional<std::string> qm_token;
    std::variant<Options, UsageError> expected;
};

Options with_token(std::string token, bool auto_renew = false, bool json = false,
                   std::optional<double> stats = std::nullopt)
{
    Options o;
    o.token = {TokenSource::Kind::environment, std::move(token)};
    o.auto_renew = auto_renew;
    o.json = json;
    o.stats_seconds = stats;
    return o;
}

// Expects the path itself as the token's text, not what the file holds: the rows name files such
// as /etc/x.token that need not exist. Standard input has no kind of its own here; it is the path
// "-".
Options from_file(std::string path)
{
    Options o;
    o.token = {TokenSource::Kind::file, std::move(path)};
    return o;
}

// Takes the options by value and hands back the changed copy, so it can wrap either builder:
// `retrying(with_token("t", true))` is renewal and retry with a token from the environment.
Options retrying(Options o)
{
    o.retry = true;
    return o;
}

// Each list is expected in command-line order, even when the other option stands between its
// files: --deny-file /etc/d1, --allow-file=/etc/a, --deny-file=/etc/d2 gives deny {d1, d2} and
// allow {a}.
Options with_lists(Options o, std::vector<std::string> allow, std::vector<std::string> deny)
{
    o.allow_files = std::move(allow);
    o.deny_files = std::move(deny);
    return o;
}

#if QM_STATUS_ENDPOINT
// The host is expected without the brackets of the command line: "[::1]:65535" becomes "::1" and
// 65535. The function is compiled only together with the rows that call it, since otherwise it
// would be an unused function in an unnamed namespace, which compilers warn about.
Options listening(Options o, std::string host, int port)
{
    o.status_listen = ListenAddress{std::move(host), port};
    return o;
}
#endif

// Stops right after the opening quote. Each row appends the refused value and the closing quote,
// so "+80" ends in "not '+80'". The rows wrap it in std::string first because two character
// pointers cannot be added.
constexpr const char* LISTEN_REFUSAL =
    "--status-listen needs PORT, :PORT, IPV4:PORT or [IPV6]:PORT (PORT 0 to 65535), not '";

// For runs that end in something other than a tunnel, hence no token. Everything but the action
// stays at its default, even in the row that gives --json before --version.
Options action(Options::Action a)
{
    Options o;
    o.action = a;
    return o;
}

// Has no place for the refused value, so the message does not repeat the token. The same text is
// expected for "--token abc" and "--token=abc".
constexpr const char* TOKEN_REFUSAL =
    "the token is not taken from the command line, where every user of this machine can read it: "
    "set QM_TOKEN, or put it in a file and use --token-file PATH (- reads standard input)";

// Rows are independent and their order does not matter. Rounding to the nearer bound is for
// positive finite numbers only: 1e-300 becomes 0.1 and 1e300 becomes 86400, while 0, -2, nan and
// inf are refused. Options that depend on the build have rows on both sides of the #if, so that a
// build without them still checks the message a user gets. A new option needs at least a row that
// accepts it and one for each way its value can be wrong.
const ParseCase PARSE_CASES[] = {
    {"TokenFromEnvironment", {}, "abc", with_token("abc")},
    {"TokenTrimmedOfUnicodeSpace", {}, "\u3000\t abc \u00a0\n", with_token("abc")},
    {"EveryFlag", {"--auto-renew", "--json", "--stats", "5"}, "t", with_token("t", true, true, 5.0)},
    {"Retry", {"--retry", "--auto-renew"}, "t", retrying(with_token("t", true))},
    {"RetryWithTokenFile", {"--token-file", "f", "--retry"}, std::nullopt, retrying(from_file("f"))},
    {"StatsAfterEquals", {"--stats=0.5"}, "t", with_token("t", false, false, 0.5)},
    // Within 0.1 s .. 1 day; a value outside is taken as the nearer bound.
    {"StatsAtTheLowerBound", {"--stats", "0.1"}, "t", with_token("t", false, false, 0.1)},
    {"StatsBelowTheRange", {"--stats", "0.001"}, "t", with_token("t", false, false, 0.1)},
    {"StatsTiny", {"--stats", "1e-300"}, "t", with_token("t", false, false, 0.1)},
    {"StatsADay", {"--stats", "86400"}, "t", with_token("t", false, false, 86400.0)},
    {"StatsOverADay", {"--stats", "86401"}, "t", with_token("t", false, false, 86400.0)},
    {"StatsHuge", {"--stats=1e300"}, "t", with_token("t", false, false, 86400.0)},
    {"StatsLargestDouble", {"--stats", "1.7976931348623157e308"}, "t", with_token("t", false, false, 86400.0)},
    {"TokenFileWinsOverEnvironment", {"--token-file", "/etc/x.token"}, "t", from_file("/etc/x.token")},
    {"TokenFileAfterEquals", {"--token-file=/run/token"}, std::nullopt, from_file("/run/token")},
    {"ListFilesEachMayRepeat",
     {"--deny-file", "/etc/d1", "--allow-file=/etc/a", "--deny-file=/etc/d2"},
     "t",
     with_lists(with_token("t"), {"/etc/a"}, {"/etc/d1", "/etc/d2"})},
#if QM_STATUS_ENDPOINT
    // Loopback unless an address is named.
    {"StatusListenPortAlone", {"--status-listen", "9100"}, "t", listening(with_token("t"), "127.0.0.1", 9100)},
    {"StatusListenColonPort", {"--status-listen=:9100"}, "t", listening(with_token("t"), "127.0.0.1", 9100)},
    {"StatusListenAnyPort", {"--status-listen", "127.0.0.1:0"}, "t", listening(with_token("t"), "127.0.0.1", 0)},
    {"StatusListenEveryAddress", {"--status-listen", "0.0.0.0:80"}, "t", listening(with_token("t"), "0.0.0.0", 80)},
    {"StatusListenIpv6", {"--status-listen", "[::1]:65535"}, "t", listening(with_token("t"), "::1", 65535)},
    {"StatusListenNeedsAValue",
     {"--status-listen"},
     "t",
     UsageError{"--status-listen needs ADDRESS:PORT, or PORT alone for 127.0.0.1:PORT"}},
    {"StatusListenPortTooBig",
     {"--status-listen", "127.0.0.1:65536"},
     "t",
     UsageError{std::string(LISTEN_REFUSAL) + "127.0.0.1:65536'"}},
    {"StatusListenNoPort",
     {"--status-listen", "127.0.0.1:"},
     "t",
     UsageError{std::string(LISTEN_REFUSAL) + "127.0.0.1:'"}},
    {"StatusListenSignedPort", {"--status-listen", "+80"}, "t", UsageError{std::string(LISTEN_REFUSAL) + "+80'"}},
    {"StatusListenHostName",
     {"--status-listen", "localhost:9100"},
     "t",
     UsageError{std::string(LISTEN_REFUSAL) + "localhost:9100'"}},
    {"StatusListenShortAddress",
     {"--status-listen", "127.1:9100"},
     "t",
     UsageError{std::string(LISTEN_REFUSAL) + "127.1:9100'"}},
    {"StatusListenIpv6WithoutBrackets",
     {"--status-listen", "::1:9100"},
     "t",
     UsageError{std::string(LISTEN_REFUSAL) + "::1:9100'"}},
    {"StatusListenIpv6WithoutPort",
     {"--status-listen", "[::1]"},
     "t",
     UsageError{std::string(LISTEN_REFUSAL) + "[::1]'"}},
#else
    {"StatusListenNotOnThisSystem", {"--status-listen", "9100"}, "t", UsageError{"unknown option '--status-listen'"}},
#endif
    {"AllowFileNeedsAPath", {"--allow-file"}, "t", UsageError{"--allow-file needs a path"}},
    {"DenyFileNeedsAPath", {"--deny-file="}, "t", UsageError{"--deny-file needs a path"}},
    {"TokenFileFromStandardInput", {"--token-file", "-"}, std::nullopt, from_file("-")},
    // A blank QM_TOKEN does not matter when a file is named.
    {"TokenFileWithBlankEnvironment", {"--token-file", "f"}, " ", from_file("f")},
    {"HelpNeedsNoToken", {"--help"}, std::nullopt, action(Options::Action::help)},
    {"ShortHelp", {"-h"}, std::nullopt, action(Options::Action::help)},
    {"VersionNeedsNoToken", {"--json", "--version"}, std::nullopt, action(Options::Action::version)},

    {"TokenOptionRefused", {"--token", "abc"}, std::nullopt, UsageError{TOKEN_REFUSAL}},
    {"TokenOptionWithEqualsRefused", {"--token=abc"}, "t", UsageError{TOKEN_REFUSAL}},
    // The refusal comes first, before --help could hide it.
    {"TokenOptionBeforeHelp", {"--token", "abc", "--help"}, "t", UsageError{TOKEN_REFUSAL}},
    {"NoToken",
     {},
     std::nullopt,
     UsageError{"no token: set QM_TOKEN, or use --token-file PATH (- reads standard input)"}},
    {"EmptyToken", {}, "", UsageError{"no token: QM_TOKEN is blank"}},
    {"BlankToken", {}, " \t\u2003\n", UsageError{"no token: QM_TOKEN is blank"}},
    {"UnknownOption", {"--verbose"}, "t", UsageError{"unknown option '--verbose'"}},
    {"UnknownOptionWithValue", {"--tokens=x"}, "t", UsageError{"unknown option '--tokens'"}},
    {"UnknownShortOption", {"-v"}, "t", UsageError{"unknown option '-v'"}},
    {"Argument",
     {"abc"},
     "t",
     UsageError{"unexpected argument 'abc' (the token is read from QM_TOKEN or --token-file)"}},
    {"StatsWithoutValue", {"--stats"}, "t", UsageError{"--stats needs a number of seconds"}},
    {"StatsZero", {"--stats", "0"}, "t", UsageError{"--stats needs a positive number of seconds, not '0'"}},
    {"StatsNegative", {"--stats=-2"}, "t", UsageError{"--stats needs a positive number of seconds, not '-2'"}},
    {"StatsNotANumber", {"--stats", "nan"}, "t", UsageError{"--stats needs a positive number of seconds, not 'nan'"}},
    {"StatsInfinite", {"--stats", "inf"}, "t", UsageError{"--stats needs a positive number of seconds, not 'inf'"}},
    {"StatsWord", {"--stats", "often"}, "t", UsageError{"--stats needs a positive number of seconds, not 'often'"}},
    {"TokenFileWithoutPath", {"--token-file"}, "t", UsageError{"--token-file needs a path (- reads standard input)"}},
    {"TokenFileEmptyPath", {"--token-file="}, "t", UsageError{"--token-file needs a path (- reads standard input)"}},
    {"FlagWithValue", {"--json=yes"}, "t", UsageError{"--json takes no value"}},
#if QM_SERVICE_HOST
    // The service's options need no token and stand alone.
    {"InstallService", {"--install-service"}, std::nullopt, action(Options::Action::install_service)},
    {"UninstallService", {"--uninstall-service"}, std::nullopt, action(Options::Action::uninstall_service)},
    {"ServiceRun", {"--service"}, std::nullopt, action(Options::Action::service)},
    {"InstallServiceWithAnotherOption",
     {"--install-service", "--retry"},
     "t",
     UsageError{"--install-service stands alone: the service's run is fixed (see --help)"}},
    {"ServiceAfterAnotherOption",
     {"--json", "--service"},
     "t",
     UsageError{"--service stands alone: the service's run is fixed (see --help)"}},
    {"ServiceWithValue", {"--uninstall-service=now"}, "t", UsageError{"--uninstall-service takes no value"}},
#else
    {"InstallServiceNotOnThisSystem",
     {"--install-service"},
     "t",
     UsageError{"--install-service is for Windows: here a systemd unit (quillmere-tunnel@NAME) runs the tunnel as "
                "a service"}},
    {"ServiceNotOnThisSystem",
     {"--service"},
     std::nullopt,
     UsageError{"--service is for Windows: here a systemd unit (quillmere-tunnel@NAME) runs the tunnel as a "
                "service"}},
#endif
    {"RetryWithValue", {"--retry=5"}, "t", UsageError{"--retry takes no value"}},
};

// Holds no state; it only ties the row type to the test, which reads its row through GetParam().
class ParseCommandLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLine, GivesOptionsOrTheUsageError)
{
    const ParseCase& c = GetParam();
    // The variable is passed in through CommandEnv, so no row has to change the environment of the
    // test process. The arguments start after the program's name: an empty list is a command
    // without options.
    const auto got = parse_command_line(c.args, CommandEnv{c.qm_token});
    // `get_if` gives null when the row expects options, which leads to the else branch.
    if (const auto* want = std::get_if<UsageError>(&c.expected)) {
        // Must be an ASSERT: after a mere EXPECT the next line would run on the wrong alternative,
        // and std::get would throw instead of reporting a plain failure.
        ASSERT_TRUE(std::holds_alternative<UsageError>(got));
        EXPECT_EQ(std::get<UsageError>(got).message, want->message);
    } else {
        // The streamed message is evaluated only when the check fails. On success `got` holds
        // Options, and asking it for a UsageError would throw.
        ASSERT_TRUE(std::holds_alternative<Options>(got)) << std::get<UsageError>(got).message;
        EXPECT_EQ(std::get<Options>(got), std::get<Options>(c.expected));
    }
}

// The lambda turns a row into the test's suffix, so the row "Retry" runs as
// Cases/ParseCommandLine.GivesOptionsOrTheUsageError/Retry and can be picked by that name in a
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, ParseCommandLine, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The service runs the tunnel as the Linux unit does: the token from its
// file, renewal on, --retry.
TEST(ServiceRun, TakesTheTokenFileWithRenewalAndRetries)
{
    // Feeds the service's own arguments through the real parser, so the two cannot drift apart
    // unnoticed. The path has a space in it and must arrive whole. QM_TOKEN is set to show that
    // the file still wins over it.
    const auto got = parse_command_line(service_run_arguments("C:\\ProgramData\\Quillmere Tunnel\\token.txt"),
                                        CommandEnv{"ignored"});
    ASSERT_TRUE(std::holds_alternative<Options>(got)) << std::get<UsageError>(got).message;
    Options want = from_file("C:\\ProgramData\\Quillmere Tunnel\\token.txt");
    want.auto_renew = true;
    want.retry = true;
    // Compares the whole result, so a further option slipped into the service's arguments fails
    // here as soon as it changes any compared field.
    EXPECT_EQ(std::get<Options>(got), want);
}

// A search for words, not for layout: it needs no change when a sentence is reworded, unlike the
// full comparison further down. EXPECT lets one run list all the missing words.
TEST(HelpText, NamesEveryOptionAndWhereTheTokenComesFrom)
{
    const std::string help = help_text();
    for (const char* word : {"--token-file", "--auto-renew", "--json", "--retry", "--stats", "--version", "--help",
                             "QM_TOKEN", "--allow-file", "--deny-file", "QM_ALLOW", "QM_DENY"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

// The help in full for each system's words for what stops a run: Linux's
// byte for byte as it always was, Windows' wrapped to the same width.
struct HelpCase {
    friend void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

    const char* name;
    // The words are handed to `help_text`, not taken from the system the test runs on, so both
    // rows run in every build.
    StopRequestWords stop;
    // Ends in one newline. HELP_OPTIONS begins with another, and together they make the blank line
    // between the paragraphs.
    const char* purpose;      // the paragraph after the usage line
    const char* exit_status;  // the paragraph after the options
    // Begins with its own newline when it is there, for the blank line before it. Left out, as in
    // the console row, it adds nothing and the help ends with the exit status.
    const char* others = "";  // the last paragraph, where the system has other requests
};

// The options' list up to the list files' reload words, and after them.
constexpr const char* HELP_OPTIONS = R"(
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
                     more than once; )";

// The first character closes the parenthesis that HELP_OPTIONS leaves open at "(each file:", with
// the reload words put in between: "more than once; read again on SIGHUP)". The pieces between the
// #if lines are neighbouring literals that the compiler joins into one. In a raw string a closing
// parenthesis followed directly by a double quote ends the literal, so the text must not contain
// that pair.
constexpr const char* HELP_OPTIONS_REST = R"()
  --peers            one line as each remote peer comes and goes, with the
                     address the local server sees it at (for log tools)
)"
#if QM_STATUS_ENDPOINT
                                          R"(  --status-listen ADDRESS:PORT
                     answer HTTP requests for /metrics (Prometheus), /healthz
                     and /peers at ADDRESS:PORT; PORT or :PORT alone listens
                     on 127.0.0.1 only
)"
#endif
#if QM_SERVICE_HOST
                                          R"(  --install-service  install the Windows service QuillmereTunnel (as an
                     administrator): it starts at boot and runs the tunnel
                     with renewal, --retry and the token in the file
                     %ProgramData%\Quillmere Tunnel\token.txt, its lines
                     going to service.log beside it
  --uninstall-service
                     stop the service and remove it
  --service          what the service manager starts (not for a console)
)"
#endif
                                          R"(  --version          print the version and exit
  --help             print this help and exit

Environment: QM_TOKEN, QM_BASE_URL, QM_LOCAL_HOST, QM_HELLO_INTERVAL,
QM_SESSION_IDLE_SEC, QM_MAX_SESSIONS (the most peers served at once),
QM_DATA_PATH (auto, epoll or io_uring), QM_UDP_OFFLOAD (auto, or off: one
datagram per send), QM_PEER_SOURCE (per-ip: each remote IP its own
127.x.y.z at the local server, or shared: all from one), QM_PROXY_PROTOCOL
(off, or v2: a PROXY protocol v2 header in front of each datagram to the
local server), QM_ALLOW, QM_DENY (addresses and CIDR blocks, as in the
files), http_proxy, https_proxy, all_proxy, no_proxy.

)";

// The expected paragraphs are wrapped by hand, so longer words move the line breaks. "reachable at
// ... until SIGINT or SIGTERM." fits with 78 characters, but with "Ctrl+Break," in the console row
// the same line would reach 81, so that word starts the next one.
const HelpCase HELP_CASES[] = {
    {"signals",
     {"SIGINT or SIGTERM", "a stop by signal", "read again on SIGHUP",
      "SIGHUP (without list files) and SIGUSR2 stop the run as SIGTERM does; SIGUSR1 prints the traffic figures "
      "at once."},
     "Makes the UDP server on this machine (QM_LOCAL_HOST, 127.0.0.1 by default)\n"
     "reachable at a public address on the Quillmere relay, until SIGINT or SIGTERM.\n",
     "Exit status: 0 after a stop by signal, 1 when the tunnel failed (without\n"
     "--retry), 2 for a usage error.\n",
     "\nSIGHUP (without list files) and SIGUSR2 stop the run as SIGTERM does; SIGUSR1\n"
     "prints the traffic figures at once.\n"},
    {"console",
     {"Ctrl+C or Ctrl+Break, or until its console window is closed",
      "a stop by Ctrl+C, Ctrl+Break or closing the console window", "read at start only", ""},
     "Makes the UDP server on this machine (QM_LOCAL_HOST, 127.0.0.1 by default)\n"
     "reachable at a public address on the Quillmere relay, until Ctrl+C or\n"
     "Ctrl+Break, or until its console window is closed.\n",
     "Exit status: 0 after a stop by Ctrl+C, Ctrl+Break or closing the console\n"
     "window, 1 when the tunnel failed (without --retry), 2 for a usage error.\n"},
};

class HelpWithStopWords : public ::testing::TestWithParam<HelpCase> {};

// Shows that the system's words are wrapped together with the text around them, not merely pasted
// into lines of fixed length.
TEST_P(HelpWithStopWords, SaysWhatStopsARunInWrappedParagraphs)
{
    const HelpCase& c = GetParam();
    // Joins the parts in the order they are printed and compares every byte, so a changed space or
    // line break in the help must be changed here too. The chain starts from a std::string because
    // the parts after it are plain character pointers.
    EXPECT_EQ(help_text(c.stop), std::string("Usage: quillmere-tunnel [OPTIONS]\n\n") + c.purpose + HELP_OPTIONS +
                                     std::string(c.stop.reload) + HELP_OPTIONS_REST + c.exit_status + c.others);
}

INSTANTIATE_TEST_SUITE_P(Systems, HelpWithStopWords, ::testing::ValuesIn(HELP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::cli
