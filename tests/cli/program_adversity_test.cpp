// The command as a process under conditions that used to leave it silent or
// stuck: a token too long for the addressed framing, an output nobody
// reads, signals a user may send. Real program, real qm-sandbox, real UDP on
// loopback.

#include "quillmere-tunnel/line_output.hpp"
#include "tests/common/program_process.hpp"
#include "tests/engine/run_test_support.hpp"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace qm::test {
namespace {

const std::string TOKEN = "tok-adverse";

ProgramLaunch launch(const Sandbox& sandbox, std::vector<std::string> args, std::map<std::string, std::string> env)
{
    args.insert(args.begin(), sandbox.resolve_url());
    env["QM_BASE_URL"] = sandbox.origin();
    env.emplace("QM_TOKEN", TOKEN);
    ProgramLaunch launch;
    launch.path = QM_CLI_DRIVER_PATH;
    launch.args = std::move(args);
    launch.env = std::move(env);
    return launch;
}

std::vector<std::string> tunnel(const std::string& token, int local_port, std::vector<std::string> extra = {})
{
    std::vector<std::string> args{"--tunnel", token + ":0:" + std::to_string(local_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// ------------------------------------------------------------- long token

// A token of 121 bytes: the relay's addressed framing (the sandbox's by
// default) cannot carry the local server's answers, so each is a drop of its
// own, and one warning names the limit and the token's length; on both
// backends. With a relay that keeps to the plain framing the same token
// works.
TEST(ProgramLongToken, EachAnswerIsACountedDropAndOneWarningSaysWhy)
{
    const std::string token(121, 'L');
    EchoService echo;
    for (const char* backend : {"epoll", "io_uring"}) {
        SCOPED_TRACE(backend);
        Sandbox sandbox(tunnel(token, echo.port()));
        ProgramProcess program(
            launch(sandbox, {"--json", "--stats", "0.2"}, {{"QM_TOKEN", token}, {"QM_DATA_PATH", backend}}));
        const auto running = program.wait_for_line(R"("stage":"Running")", 15s);
        if (!running && program.wait_for_exit(5s) == 1 &&
            program.out().find("io_uring cannot be used here") != std::string::npos) {
            std::cout << "io_uring cannot be used on this machine: its case is left out\n";
            continue;
        }
        ASSERT_TRUE(running) << program.out() << program.err();
        ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));

        UdpPeer peer;
        const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(token));
        for (const char* payload : {"one", "two", "three"})
            peer.send_to(payload, public_port);
        ASSERT_TRUE(program.wait_for_line(R"("dropped_long_token":3,)", 10s)) << program.out();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_for_exit(10s), 0) << program.err();

        std::vector<nlohmann::json> warnings;
        for (const auto& line : program.json_lines())
            if (line.at("event") == "warning")
                warnings.push_back(line);
        ASSERT_EQ(warnings.size(), 1u) << program.out();
        EXPECT_EQ(warnings[0].at("trouble"), "long_token");
        EXPECT_EQ(warnings[0].at("holds"), true);
        EXPECT_EQ(warnings[0].at("message"), "The token is 121 bytes long, but the relay's addressed framing carries "
                                             "at most 120: every answer of the local server is dropped");
        const auto figures = program.json_lines().back();
        EXPECT_EQ(figures.at("event"), "figures");
        EXPECT_EQ(figures.at("dropped_long_token"), 3);
        EXPECT_EQ(figures.at("to_local_datagrams"), 3);
        EXPECT_EQ(figures.at("to_relay_datagrams"), 0);
    }

    // The plain framing has no such limit.
    Sandbox plain(tunnel(token, echo.port(), {"--downstream", "v1"}));
    ProgramProcess program(launch(plain, {"--json", "--stats", "0.2"}, {{"QM_TOKEN", token}}));
    ASSERT_TRUE(program.wait_for_line(R"("stage":"Running")", 15s)) << program.out() << program.err();
    ASSERT_TRUE(plain.wait_for_event("hello", 5s));
    UdpPeer peer;
    const auto public_port = static_cast<std::uint16_t>(plain.tunnel_port(token));
    peer.send_to("plain", public_port);
    const auto answer = peer.receive(5s);
    ASSERT_TRUE(answer) << "no echo through the plain framing";
    EXPECT_EQ(answer->data, "plain");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0);
    EXPECT_EQ(program.out().find(R"("event":"warning")"), std::string::npos) << program.out();
    EXPECT_EQ(program.out().find("dropped_long_token"), std::string::npos) << program.out();
}

// ---------------------------------------------------------- blocked output

// Twice as many peers as the output holds lines for, each one line as it
// opens (and one as it closes): with a pipe that holds only a page and is
// not read, the program's writes block early and lines must be dropped.
constexpr std::size_t PEERS = 2 * cli::LINES_HELD;

void open_peers(const Sandbox& sandbox)
{
    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));
    for (std::size_t i = 0; i < PEERS; ++i) {
        UdpPeer peer;  // a port of its own: a new remote at the relay
        peer.send_to(std::string("p").append(std::to_string(i)), public_port);
        ASSERT_TRUE(peer.receive(5s)) << "no echo for peer " << i;
    }
}

// With standard output a pipe nobody reads, SIGTERM still stops the run and
// ends the program with status 0, without a read; read once the stop was
// asked for, the output ends with the clean stop (the newest lines are
// kept) and says how many lines it dropped meanwhile, in the form of its
// other lines.
TEST(ProgramBlockedOutput, ASigtermEndsTheRunWhileNobodyReadsTheOutput)
{
    for (const bool json : {false, true}) {
        for (const bool read_after_stop : {false, true}) {
            SCOPED_TRACE(std::string(json ? "JSON, " : "text, ") +
                         (read_after_stop ? "read after the stop" : "never read"));
            EchoService echo;
            Sandbox sandbox(tunnel(TOKEN, echo.port()));
            // Figures only at the end: none is due within the hour.
            ProgramLaunch l = launch(sandbox, {json ? "--json" : "--peers", "--stats", "3600"}, {});
            l.output_pipe_bytes = 4096;
            ProgramProcess program(l);
            ASSERT_TRUE(program.wait_for_line(json ? R"("event":"hello")" : "first HELLO sent", 15s))
                << program.out() << program.err();

            program.hold_output(true);
            open_peers(sandbox);
            program.signal(SIGTERM);
            program.hold_output(!read_after_stop);
            EXPECT_EQ(program.wait_for_exit(10s), 0) << program.err();
            EXPECT_EQ(program.err(), "");
            if (!read_after_stop)
                continue;

            if (json) {
                std::vector<nlohmann::json> lines;
                ASSERT_NO_THROW(lines = program.json_lines()) << program.out();
                ASSERT_GE(lines.size(), 2u);
                EXPECT_EQ(lines.rbegin()[1].at("event"), "stopped");
                EXPECT_EQ(lines.back().at("event"), "figures");
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const nlohmann::json& line) {
                    return line.at("event") == "lines_dropped" && line.at("lines").get<int>() > 0;
                })) << program.out();
                continue;
            }
            const auto lines = program.lines_without_stamps();
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines.rbegin()[1], "Stopped");
            EXPECT_TRUE(lines.back().starts_with("figures: ")) << lines.back();
            const std::regex dropped(R"(standard output was not read: \d+ lines dropped)");
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return std::regex_match(line, dropped);
            })) << program.out();
        }
    }
}

// ------------------------------------------------------------------ proxy

// A TCP port on 127.0.0.1 that takes connections (the kernel completes them)
// and never answers; or, closed, one that refuses them.
class Listener {
public:
    explicit Listener(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (listening && ::listen(fd_, 16) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no loopback port");
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// With a proxy that refuses or never answers, the failure names the proxy
// (never its password), for the relay lookup and for the service.
TEST(ProgramProxy, AProxyThatCannotBeReachedIsNamed)
{
    Sandbox sandbox(tunnel(TOKEN, 9));
    const Listener dead(false);
    const Listener silent(true);
    const std::string lookup = "relay lookup at 127.0.0.1:" + std::to_string(sandbox.http_port());
    const std::string service = "tunnel service at localhost:" + std::to_string(sandbox.http_port());
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string message;
    } cases[] = {
        {"lookup, refused",
         {{"http_proxy", "http://user:s3cret@" + dead.address()}},
         "Could not connect to the proxy " + dead.address() + " for the " + lookup + ": Connection refused"},
        {"lookup, silent",
         {{"http_proxy", "http://user:s3cret@" + silent.address()}},
         "The " + lookup + " did not answer in time through the proxy " + silent.address()},
        // The lookup goes direct; the service, by another name, through the proxy.
        {"service, refused",
         {{"http_proxy", "http://user:s3cret@" + dead.address()},
          {"no_proxy", "127.0.0.1"},
          {"QM_BASE_URL", "http://localhost:" + std::to_string(sandbox.http_port())}},
         "Could not connect to the proxy " + dead.address() + " for the " + service + ": Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramLaunch l = launch(sandbox, {}, {});
        for (const auto& [name, value] : c.env)
            l.env[name] = value;
        ProgramProcess program(l);
        EXPECT_EQ(program.wait_for_exit(30s), 1) << program.out();
        EXPECT_EQ(program.err(), "quillmere-tunnel: " + c.message + "\n");
    }
}

// ----------------------------------------------------------------- signals

// No signal a user may send ends the run without its clean stop: SIGHUP
// (without list files) and SIGUSR2 stop it as SIGTERM does, with the last
// figures; SIGUSR1 prints the figures at once and the run goes on.
TEST(ProgramSignals, EachEndsTheRunCleanlyOrAsksForTheFigures)
{
    EchoService echo;
    Sandbox sandbox(tunnel(TOKEN, echo.port()));
    for (const int signo : {SIGHUP, SIGUSR2, SIGTERM}) {
        SCOPED_TRACE(strsignal(signo));
        // Figures only at the run's end: none is due within the hour.
        ProgramProcess program(launch(sandbox, {"--stats", "3600"}, {}));
        ASSERT_TRUE(program.wait_for_line("first HELLO sent", 15s)) << program.out() << program.err();
        program.signal(signo);
        EXPECT_EQ(program.wait_for_exit(10s), 0) << program.err();
        const auto lines = program.lines_without_stamps();
        ASSERT_GE(lines.size(), 3u) << program.out();
        EXPECT_EQ(lines.rbegin()[2], "Stopping...");
        EXPECT_EQ(lines.rbegin()[1], "Stopped");
        EXPECT_TRUE(lines.back().starts_with("figures: ")) << lines.back();
        EXPECT_EQ(program.err(), "");
    }

    ProgramProcess program(launch(sandbox, {"--stats", "3600"}, {}));
    ASSERT_TRUE(program.wait_for_line("first HELLO sent", 15s)) << program.out() << program.err();
    UdpPeer peer;
    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));
    peer.send_to("counted", public_port);
    ASSERT_TRUE(peer.receive(5s));
    program.signal(SIGUSR1);
    const auto figures = program.wait_for_line("figures: ", 10s);
    ASSERT_TRUE(figures) << program.out() << program.err();
    EXPECT_NE(figures->find("remote->local 1 datagram"), std::string::npos) << *figures;
    // The run goes on: more traffic, a second request, then the stop.
    peer.send_to("counted again", public_port);
    ASSERT_TRUE(peer.receive(5s));
    program.signal(SIGUSR1);
    ASSERT_TRUE(program.wait_for_line("remote->local 2 datagrams", 10s)) << program.out();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0);
    const auto lines = program.lines_without_stamps();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("figures: "); }),
              3)
        << program.out();
    EXPECT_EQ(lines.rbegin()[1], "Stopped");
}

}  // namespace
}  // namespace qm::test
