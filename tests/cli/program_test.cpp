// The command as a user runs it: a child process with its own environment,
// its output read through pipes, against the real qm-sandbox on loopback and
// a UDP echo service standing in for the user's server.

#include "tests/common/program_process.hpp"
#include "tests/engine/run_test_support.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace qm::test {
namespace {

const std::string TOKEN = "tok-cli";

// One run of the program (the driver unless `path` says otherwise). Its
// environment is the test's without any QM_ or proxy variable, plus `env`;
// `input` is its standard input, which stays open (without an end) with
// `keep_input_open`.
class Program : public ProgramProcess {
public:
    Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& input = "", const char* path = QM_CLI_DRIVER_PATH, bool keep_input_open = false)
        : ProgramProcess(
              {.path = path, .args = args, .env = env, .unset = {}, .input = input, .keep_input_open = keep_input_open})
    {
    }
};

std::vector<std::string> tunnel(int local_port, std::vector<std::string> extra = {})
{
    std::vector<std::string> args{"--tunnel", TOKEN + ":0:" + std::to_string(local_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> with_doh(const Sandbox& sandbox, std::vector<std::string> args)
{
    args.insert(args.begin(), sandbox.resolve_url());
    return args;
}

long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sends one datagram to the tunnel's public port and expects it back.
void expect_echo(const Sandbox& sandbox, const std::string& payload)
{
    UdpPeer peer;
    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));
    peer.send_to(payload, public_port);
    const auto answer = peer.receive(5s);
    ASSERT_TRUE(answer) << "no echo through the tunnel";
    EXPECT_EQ(answer->data, payload);
    EXPECT_EQ(answer->from_port, public_port);
}

TEST(ProgramRun, PrintsTheRunningLineEchoesAPeerAndEndsOnSigterm)
{
    EchoService echo;
    Sandbox sandbox(tunnel(echo.port()));
    // The token is trimmed as the window trims it; untrimmed, the service
    // would not know it.
    Program program(with_doh(sandbox, {}), {{"QM_TOKEN", "\u00a0 " + TOKEN + "\n"}, {"QM_BASE_URL", sandbox.origin()}});

    ASSERT_TRUE(program.wait_for_line("first HELLO sent", 15s)) << program.out() << program.err();
    ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));
    expect_echo(sandbox, "ping through the tunnel");

    const auto stop_at = Clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0);
    const auto ms = ms_since(stop_at);
    EXPECT_LT(ms, 2000);

    const std::string port = std::to_string(sandbox.tunnel_port(TOKEN));
    EXPECT_EQ(program.lines_without_stamps(),
              (std::vector<std::string>{"Fetching tunnel...",
                                        "public 127.0.0.1:" + port + " (" + sandbox.relay_ip() + ":" + port +
                                            ") -> local 127.0.0.1:" + std::to_string(echo.port()),
                                        "Running", "first HELLO sent", "Stopping...", "Stopped"}));
    EXPECT_EQ(program.err(), "");
}

TEST(ProgramRun, JsonLinesCarryEveryEventAndFiguresCountTheEcho)
{
    EchoService echo;
    Sandbox sandbox(tunnel(echo.port()));
    // The token from standard input this time.
    Program program(with_doh(sandbox, {"--json", "--stats", "1", "--token-file", "-"}),
                    {{"QM_BASE_URL", sandbox.origin()}, {"QM_HELLO_INTERVAL", "0.25"}}, TOKEN + "\n");

    ASSERT_TRUE(program.wait_for_line(R"("event":"hello")", 15s)) << program.out() << program.err();
    ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));
    expect_echo(sandbox, "json ping");
    ASSERT_TRUE(program.wait_for_line(R"("to_relay_datagrams":1,)", 5s)) << program.out();

    program.signal(SIGINT);
    EXPECT_EQ(program.wait_for_exit(10s), 0);
    EXPECT_EQ(program.err(), "");

    std::vector<nlohmann::json> lines;
    ASSERT_NO_THROW(lines = program.json_lines()) << program.out();
    std::vector<std::string> events;
    int hellos = 0;
    std::optional<nlohmann::json> running;
    std::optional<nlohmann::json> counted;
    for (const auto& line : lines) {
        EXPECT_TRUE(line.contains("time") && line["time"].is_string()) << line;
        const std::string event = line.at("event");
        if (event == "hello") {
            ++hellos;
            EXPECT_TRUE(std::regex_match(line.at("when").get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)")));
            continue;
        }
        if (event == "data_path")
            continue;  // only where the machine refuses io_uring
        if (event == "running")
            running = line;
        if (event == "figures" && line.at("to_relay_datagrams") == 1 && !counted)
            counted = line;
        events.push_back(event == "stage" ? "stage " + line.at("stage").get<std::string>() : event);
    }
    EXPECT_GE(hellos, 1);

    // The figures come once a second while the tunnel runs and once more at
    // its end, the peer's while its traffic changes; around them, the events
    // in their order, the peer's opening and closing among them.
    std::vector<std::string> without_figures;
    for (const auto& e : events)
        if (e != "figures" && e != "peer_figures")
            without_figures.push_back(e);
    EXPECT_EQ(without_figures,
              (std::vector<std::string>{"stage Fetching tunnel...", "running", "stage Running", "peer_opened",
                                        "stage Stopping...", "peer_closed", "stopped"}));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.rbegin()[0], "figures");  // the whole run's, at its end
    EXPECT_EQ(events.rbegin()[1], "stopped");

    ASSERT_TRUE(running);
    EXPECT_EQ(*running, (nlohmann::json{{"time", running->at("time")},
                                        {"event", "running"},
                                        {"public_host", "127.0.0.1"},
                                        {"tunnel_port", sandbox.tunnel_port(TOKEN)},
                                        {"relay_host", sandbox.relay_ip()},
                                        {"local_host", "127.0.0.1"},
                                        {"local_port", echo.port()}}));

    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->at("to_local_datagrams"), 1);
    EXPECT_EQ(counted->at("to_local_bytes"), std::string("json ping").size());
    EXPECT_EQ(counted->at("to_relay_bytes"), std::string("json ping").size());
    EXPECT_EQ(counted->at("sessions_opened"), 1);  // the peer's: the pseudo remote's session is no peer
    for (const char* field : {"sessions_open", "dropped_no_session", "dropped_send_failed", "dropped_malformed",
                              "dropped_foreign", "local_refused"})
        EXPECT_TRUE(counted->contains(field)) << field;
}

// Two remote peers, one of them twice: the lines say who each is at the local
// server, as the server itself saw them, and what each sent and got when the
// run closed it; the figures count the two peers open.
TEST(ProgramRun, PeerLinesMatchWhatTheLocalServerSaw)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* two_open;  // a figures line with both peers open
    } modes[] = {{"human", {"--peers", "--stats", "0.1"}, "sessions 2 open/"},
                 {"json", {"--json", "--stats", "0.1"}, R"("sessions_open":2,)"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        EchoService echo;
        Sandbox sandbox(tunnel(echo.port()));
        Program program(with_doh(sandbox, mode.args), {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}});
        ASSERT_TRUE(program.wait_for_line(R"(Running)", 15s)) << program.out() << program.err();
        ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));

        const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));
        UdpPeer a;
        UdpPeer b;
        for (const auto& [peer, payload] : {std::pair<UdpPeer*, std::string>{&a, "a1"}, {&b, "bee"}, {&a, "a2"}}) {
            peer->send_to(payload, public_port);
            const auto answer = peer->receive(5s);
            ASSERT_TRUE(answer) << payload;
            EXPECT_EQ(answer->data, payload);
        }
        EXPECT_TRUE(program.wait_for_line(mode.two_open, 5s)) << program.out();
        program.signal(SIGINT);
        EXPECT_EQ(program.wait_for_exit(10s), 0);
        EXPECT_EQ(program.err(), "");

        const auto seen = echo.seen();
        ASSERT_EQ(seen.size(), 3u);
        const std::string remote_a = "127.0.0.1:" + std::to_string(a.port());
        const std::string remote_b = "127.0.0.1:" + std::to_string(b.port());
        const std::string seen_a = seen[0].from_address + ":" + std::to_string(seen[0].from_port);
        const std::string seen_b = seen[1].from_address + ":" + std::to_string(seen[1].from_port);
        EXPECT_EQ(seen[2].from_port, seen[0].from_port);

        if (std::string(mode.name) == "human") {
            std::vector<std::string> peer_lines;
            for (const auto& line : program.lines_without_stamps())
                if (line.rfind("peer ", 0) == 0)
                    peer_lines.push_back(line);
            ASSERT_EQ(peer_lines.size(), 4u) << program.out();
            EXPECT_EQ(peer_lines[0], "peer " + remote_a + " is " + seen_a + " at the local server");
            EXPECT_EQ(peer_lines[1], "peer " + remote_b + " is " + seen_b + " at the local server");
            EXPECT_EQ(
                std::set<std::string>(peer_lines.begin() + 2, peer_lines.end()),
                (std::set<std::string>{"peer " + remote_a + " at " + seen_a +
                                           " closed (run ended): 2 datagrams/4 bytes in, 2 datagrams/4 bytes out",
                                       "peer " + remote_b + " at " + seen_b +
                                           " closed (run ended): 1 datagram/3 bytes in, 1 datagram/3 bytes out"}));
            continue;
        }
        std::vector<nlohmann::json> opened;
        std::set<std::string> closed;
        for (auto line : program.json_lines()) {
            const std::string event = line.at("event");
            line.erase("time");
            if (event == "peer_opened")
                opened.push_back(line);
            if (event == "peer_closed")
                closed.insert(line.dump());
        }
        EXPECT_EQ(opened,
                  (std::vector<nlohmann::json>{{{"event", "peer_opened"}, {"remote", remote_a}, {"seen_as", seen_a}},
                                               {{"event", "peer_opened"}, {"remote", remote_b}, {"seen_as", seen_b}}}));
        const auto closed_line = [](const std::string& remote, const std::string& seen_as, int n, int bytes) {
            return nlohmann::json{{"event", "peer_closed"},  {"remote", remote},        {"seen_as", seen_as},
                                  {"reason", "run ended"},   {"to_local_datagrams", n}, {"to_local_bytes", bytes},
                                  {"to_relay_datagrams", n}, {"to_relay_bytes", bytes}}
                .dump();
        };
        EXPECT_EQ(closed,
                  (std::set<std::string>{closed_line(remote_a, seen_a, 2, 4), closed_line(remote_b, seen_b, 1, 3)}));
    }
}

TEST(ProgramRun, WarnsWhileTheLocalServerRefusesAndWhenItAnswersAgain)
{
    // A local port where nothing listens yet: every datagram is refused.
    const std::uint16_t local_port = std::make_unique<EchoService>()->port();
    Sandbox sandbox(tunnel(local_port));
    Program program(with_doh(sandbox, {}), {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}});
    ASSERT_TRUE(program.wait_for_line("first HELLO sent", 15s)) << program.out() << program.err();
    ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));

    const std::string local = "local server 127.0.0.1:" + std::to_string(local_port);
    UdpPeer peer;
    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));
    for (int i = 0; i < 3; ++i)
        peer.send_to("into the void", public_port);
    EXPECT_TRUE(program.wait_for_line(local + " is not answering", 5s)) << program.out();

    // The server comes up on that port and answers.
    EchoService server(local_port);
    peer.send_to("hello again", public_port);
    const auto answer = peer.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, "hello again");
    EXPECT_TRUE(program.wait_for_line(local + " is answering again", 5s)) << program.out();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0);
    // One warning for the whole burst of refusals.
    const auto lines = program.lines_without_stamps();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), local + " is not answering"), 1) << program.out();
}

// A renewal the service refuses is one line, with the service's message
// shown visibly and when the tunnel expires; the next renewal's success is
// one more, and the run goes on. In JSON mode both are warning events. (The
// driver shortens the renewal period.)
TEST(ProgramRun, SaysWhenARenewalFailsAndWhenOneSucceedsAgain)
{
    EchoService echo;
    // Each mode with a service of its own, which refuses its first renewal.
    const auto refusing = [&] {
        return std::make_unique<Sandbox>(
            tunnel(echo.port(), {"--renew-error", "Tunnel\x1b[2J suspended", "--renew-failures", "1"}));
    };
    const auto env = [](const Sandbox& sandbox) {
        return std::map<std::string, std::string>{
            {"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}, {"CLI_DRIVER_RENEW_SEC", "0.3"}};
    };
    {
        const auto sandbox = refusing();
        Program program(with_doh(*sandbox, {"--auto-renew"}), env(*sandbox));
        ASSERT_TRUE(program.wait_for_line("warning ended: ", 15s)) << program.out() << program.err();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_for_exit(10s), 0);
        EXPECT_EQ(program.err(), "");

        const std::regex failed(R"(warning: Renewal failed at \d\d:\d\d:\d\d \(Tunnel\\x1b\[2J suspended\); )"
                                R"(the tunnel expires by \d{4}-\d\d-\d\d \d\d:\d\d:\d\d unless a renewal succeeds)");
        const std::regex succeeded(R"(warning ended: Renewal succeeded at \d\d:\d\d:\d\d; )"
                                   R"(the tunnel expires at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
        std::vector<std::string> said;
        for (const auto& line : program.lines_without_stamps())
            if (line.rfind("warning", 0) == 0)
                said.push_back(line);
        ASSERT_EQ(said.size(), 2u) << program.out();
        EXPECT_TRUE(std::regex_match(said[0], failed)) << said[0];
        EXPECT_TRUE(std::regex_match(said[1], succeeded)) << said[1];
    }
    {
        const auto sandbox = refusing();
        Program program(with_doh(*sandbox, {"--auto-renew", "--json"}), env(*sandbox));
        ASSERT_TRUE(program.wait_for_line(R"("holds":false)", 15s)) << program.out() << program.err();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_for_exit(10s), 0);
        std::vector<nlohmann::json> warnings;
        for (const auto& line : program.json_lines())
            if (line.at("event") == "warning")
                warnings.push_back(line);
        ASSERT_EQ(warnings.size(), 2u) << program.out();
        EXPECT_EQ(warnings[0].at("trouble"), "renewal");
        EXPECT_EQ(warnings[0].at("holds"), true);
        EXPECT_NE(warnings[0].at("message").get<std::string>().find("(Tunnel\x1b[2J suspended)"), std::string::npos);
        EXPECT_EQ(warnings[1].at("holds"), false);
        EXPECT_EQ(warnings[1].at("since"), warnings[0].at("since"));
    }
}

// A local host whose name does not resolve: the run starts and says so in
// one line naming the host and the resolver's error.
TEST(ProgramRun, WarnsThatTheLocalHostDoesNotResolve)
{
    EchoService echo;
    Sandbox sandbox(tunnel(echo.port()));
    Program program(with_doh(sandbox, {}),
                    {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}, {"QM_LOCAL_HOST", "nowhere.invalid"}});
    const auto line = program.wait_for_line("warning: ", 15s);
    ASSERT_TRUE(line) << program.out() << program.err();
    EXPECT_NE(line->find("warning: Local host nowhere.invalid does not resolve: "), std::string::npos) << *line;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0);
    const auto lines = program.lines_without_stamps();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Running"), lines.end()) << program.out();
}

// Standard output going away (the reader of a pipe closes it) stops the run
// like a signal: status 0, nothing on standard error.
TEST(ProgramRun, AClosedOutputPipeEndsTheRunWithStatusZero)
{
    EchoService echo;
    Sandbox sandbox(tunnel(echo.port()));
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* line;  // one the run prints again and again
    } cases[] = {
        {"JSON lines", {"--json"}, R"("event":"hello")"},
        {"human lines", {"--stats", "0.1"}, "figures: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(with_doh(sandbox, c.args),
                        {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}, {"QM_HELLO_INTERVAL", "0.25"}});
        ASSERT_TRUE(program.wait_for_line(c.line, 15s)) << program.out() << program.err();
        program.close_output();
        EXPECT_EQ(program.wait_for_exit(10s), 0) << program.err();
        EXPECT_EQ(program.err(), "");
    }
}

// While the token is read from a pipe or a terminal that never ends, SIGINT
// and SIGTERM end the program at once, by their default action.
TEST(ProgramTokenRead, ASignalEndsAReadThatWaits)
{
    Sandbox sandbox(tunnel(9));
    for (const int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        Program program(with_doh(sandbox, {"--token-file", "-"}), {{"QM_BASE_URL", sandbox.origin()}}, "tok",
                        QM_CLI_DRIVER_PATH, /*keep_input_open=*/true);
        std::this_thread::sleep_for(300ms);  // into the read
        program.signal(signo);
        EXPECT_EQ(program.wait_for_exit(5s), 128 + signo) << program.out() << program.err();
    }
    EXPECT_EQ(sandbox.events(), nlohmann::json::array());
}

// A token file others may read is warned of on standard error; the run goes on.
// A list file with a malformed entry: status 2, the file, line and entry
// named, before any request.
TEST(ProgramLists, AMalformedListFileIsAUsageError)
{
    const std::string path = ::testing::TempDir() + "qm-allow-" + std::to_string(::getpid()) + ".list";
    std::ofstream(path, std::ios::binary) << "# friends\n203.0.113.9\n\n198.51.100.0/24 1.2.3.4/33\n";
    Sandbox sandbox(tunnel(9));
    Program program(with_doh(sandbox, {"--retry", "--allow-file", path}),
                    {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}});
    EXPECT_EQ(program.wait_for_exit(10s), 2);
    EXPECT_EQ(program.err(),
              "quillmere-tunnel: " + path + ": line 4: \"1.2.3.4/33\" is not an IPv4 address or CIDR block\n");
    EXPECT_EQ(program.out(), "");
    EXPECT_EQ(sandbox.events(), nlohmann::json::array());
    std::remove(path.c_str());
}

TEST(ProgramTokenRead, AnOpenTokenFileIsWarnedOf)
{
    EchoService echo;
    Sandbox sandbox(tunnel(echo.port()));
    const std::string path = ::testing::TempDir() + "qm-open-" + std::to_string(::getpid()) + ".token";
    {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs((TOKEN + "\n").c_str(), file);
        std::fclose(file);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Program program(with_doh(sandbox, {"--token-file", path}), {{"QM_BASE_URL", sandbox.origin()}});
    ASSERT_TRUE(program.wait_for_line("first HELLO sent", 15s)) << program.out() << program.err();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0);
    std::remove(path.c_str());
    EXPECT_EQ(program.err(), "quillmere-tunnel: warning: the token file " + path +
                                 " is open to its group or others (mode 0644); only its owner should read it: "
                                 "chmod 600 " +
                                 path + "\n");
}

// More peers than the session cap: each newcomer is answered, taking the
// place of the least recently active session of the address that holds the
// most (all come from 127.0.0.1 here), and the command says so once.
TEST(ProgramRun, SaysOnceThatTheSessionTableIsFullAndServesEveryNewcomer)
{
    EchoService echo;
    Sandbox sandbox(tunnel(echo.port()));
    Program program(with_doh(sandbox, {}),
                    {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}, {"QM_MAX_SESSIONS", "20"}});
    ASSERT_TRUE(program.wait_for_line("first HELLO sent", 15s)) << program.out() << program.err();
    ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));

    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));
    for (int i = 0; i < 60; ++i) {
        UdpPeer peer;
        const std::string payload = "peer " + std::to_string(i);
        peer.send_to(payload, public_port);
        const auto answer = peer.receive(5s);
        ASSERT_TRUE(answer) << payload;
        EXPECT_EQ(answer->data, payload);
    }
    // The pseudo remote's session and 19 of the peers'.
    const std::string full = "session table full: evicting sessions of 127.0.0.1, which holds 19";
    EXPECT_TRUE(program.wait_for_line(full, 5s)) << program.out();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0);
    const auto lines = program.lines_without_stamps();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), full), 1) << program.out();
}

// A deny list file read at start and again on SIGHUP: a denied remote's
// datagrams are counted and never reach the local server; a line added and
// a SIGHUP deny a peer that was served until then; a reload that fails keeps
// the lists in force. Remotes come from addresses of their own in
// 127.0.0.0/8. The relay passes datagrams on in the order they came, so an
// admitted peer's echo shows that a denied datagram sent before it did not go
// through.
TEST(ProgramLists, DenyFileRefusesItsRemotesAndSighupReadsItAgain)
{
    const std::string path = ::testing::TempDir() + "qm-deny-" + std::to_string(::getpid()) + ".list";
    const auto write = [&](const std::string& content, std::ios::openmode mode) {
        std::ofstream(path, std::ios::binary | mode) << content;
    };
    write("# banned by hand\n127.0.0.4\n", std::ios::trunc);
    EchoService echo;
    Sandbox sandbox(tunnel(echo.port()));
    Program program(with_doh(sandbox, {"--deny-file", path, "--stats", "0.1"}),
                    {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}});
    ASSERT_TRUE(program.wait_for_line("first HELLO sent", 15s)) << program.out() << program.err();
    ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));

    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));
    UdpPeer denied("127.0.0.4", 0), second("127.0.0.2", 0), third("127.0.0.3", 0);
    const auto echoed = [&](UdpPeer& peer, const std::string& payload) {
        peer.send_to(payload, public_port);
        const auto answer = peer.receive(5s);
        return answer && answer->data == payload;
    };
    const auto seen_payloads = [&] {
        std::set<std::string> seen;
        for (const auto& d : echo.seen())
            seen.insert(d.data);
        return seen;
    };

    denied.send_to("from the denied peer", public_port);
    EXPECT_TRUE(echoed(second, "from 127.0.0.2"));
    EXPECT_TRUE(program.wait_for_line(", denied 1)", 5s)) << program.out();

    // 127.0.0.2 is added; its open session closes, its datagrams are dropped.
    write("127.0.0.2 # added by a ban tool\n", std::ios::app);
    program.signal(SIGHUP);
    ASSERT_TRUE(program.wait_for_line("lists reloaded: 0 allowed, 2 denied", 5s)) << program.out() << program.err();
    second.send_to("from 127.0.0.2 after the reload", public_port);
    EXPECT_TRUE(echoed(third, "from 127.0.0.3"));
    EXPECT_TRUE(program.wait_for_line(", denied 2)", 5s)) << program.out();

    // A malformed line: one error line, and the lists stay as they were.
    write("1.2.3.4/33\n", std::ios::app);
    program.signal(SIGHUP);
    const std::string kept = "quillmere-tunnel: " + path +
                             ": line 4: \"1.2.3.4/33\" is not an IPv4 address or CIDR block; the lists in force "
                             "are kept\n";
    for (int i = 0; i < 50 && program.err().find(kept) == std::string::npos; ++i)
        program.wait_for_line("(a line never printed)", 200ms);  // reads both outputs meanwhile
    EXPECT_EQ(program.err(), kept);
    second.send_to("from 127.0.0.2 after the failed reload", public_port);
    EXPECT_TRUE(echoed(third, "again from 127.0.0.3"));
    EXPECT_TRUE(program.wait_for_line(", denied 3)", 5s)) << program.out();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0);
    EXPECT_EQ(seen_payloads(), (std::set<std::string>{"from 127.0.0.2", "from 127.0.0.3", "again from 127.0.0.3"}));
    std::remove(path.c_str());
}

// A stop at any point of a run ends the program with status 0, promptly even
// when a request holds the worker.
// QM_DATA_PATH and a machine that refuses io_uring (a system call filter, as
// containers and service managers may have): by default the run uses epoll
// and never asks for io_uring, so it has nothing to say; epoll forced says
// nothing; io_uring forced fails the run rather than run on another backend.
TEST(ProgramRun, DataPathBackendFallsBackWhereIoUringIsRefused)
{
    const struct {
        const char* setting;
        bool refused;
        const char* backend;   // in the figures; nullptr: the run fails
        bool says_fallback;
    } cases[] = {
        {"auto", true, "epoll", false},
        {"epoll", true, "epoll", false},
        {"io_uring", true, nullptr, false},
        {"epoll", false, "epoll", false},
    };
    EchoService echo;
    Sandbox sandbox(tunnel(echo.port()));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + (c.refused ? ", io_uring refused" : ""));
        std::vector<std::string> args = with_doh(sandbox, {"--json", "--stats", "0.2"});
        if (c.refused)
            args.insert(args.begin(), QM_CLI_DRIVER_PATH);
        Program program(args,
                        {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}, {"QM_DATA_PATH", c.setting}}, "",
                        c.refused ? QM_WITHOUT_IO_URING_PATH : QM_CLI_DRIVER_PATH);
        if (!c.backend) {
            EXPECT_EQ(program.wait_for_exit(15s), 1) << program.out();
            EXPECT_NE(program.out().find("QM_DATA_PATH is io_uring, but io_uring cannot be used here: "),
                      std::string::npos)
                << program.out() << program.err();
            continue;
        }
        ASSERT_TRUE(program.wait_for_line(R"("event":"figures")", 15s)) << program.out() << program.err();
        expect_echo(sandbox, std::string("through ") + c.setting);
        program.signal(SIGINT);
        EXPECT_EQ(program.wait_for_exit(10s), 0);
        int said = 0;
        for (const auto& line : program.json_lines()) {
            if (line.at("event") == "figures") {
                EXPECT_EQ(line.at("backend"), c.backend) << line;
            }
            if (line.at("event") == "data_path") {
                ++said;
                EXPECT_EQ(line.at("io_uring_refused"), "Operation not permitted") << line;
            }
        }
        EXPECT_EQ(said, c.says_fallback ? 1 : 0) << program.out();
    }
}

struct StopCase {
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<std::string> sandbox_args;
    std::vector<std::string> args;
    const char* stop_after;  // the line to wait for
    std::chrono::milliseconds extra_wait;
    long long limit_ms;
    const char* last_line;
};

class ProgramStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ProgramStop, EndsWithStatusZeroInTime)
{
    const StopCase& c = GetParam();
    EchoService echo;
    Sandbox sandbox(tunnel(echo.port(), c.sandbox_args));
    Program program(with_doh(sandbox, c.args), {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}});
    ASSERT_TRUE(program.wait_for_line(c.stop_after, 15s)) << program.out() << program.err();
    std::this_thread::sleep_for(c.extra_wait);

    const auto stop_at = Clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0) << program.out() << program.err();
    EXPECT_LT(ms_since(stop_at), c.limit_ms) << program.out();
    EXPECT_EQ(program.err(), "");
    ASSERT_FALSE(program.lines_without_stamps().empty());
    EXPECT_EQ(program.lines_without_stamps().back(), c.last_line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramStop,
    ::testing::Values(
        StopCase{"WhileRunning", {}, {}, "Running", 1500ms, 2000, "Stopped"},
        // A stop is not a failure: nothing is tried again.
        StopCase{"WhileRunningWithRetry", {}, {"--retry", "--auto-renew"}, "Running", 500ms, 2000, "Stopped"},
        // The status request never answers: the stop ends it.
        StopCase{"DuringTheStatusRequest", {"--stall"}, {}, "Fetching tunnel...", 300ms, 3000, "Stopped"},
        // The first renewal takes 20 s: the program leaves it behind.
        StopCase{"WithARenewalInFlight", {"--renew-delay-ms", "20000"}, {"--auto-renew"}, "Running", 500ms, 3000,
                 "a request in flight is abandoned"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that fails ends with status 1 and the message on standard error.
struct FailCase {
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<std::string> sandbox_args;
    std::optional<std::string> base_url;  // nullopt: the sandbox
    std::optional<std::string> message;   // the whole message, or
    const char* names = "";               // a part of it: where the failure happened
};

class ProgramFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(ProgramFailure, EndsWithStatusOneAndTheMessage)
{
    const FailCase& c = GetParam();
    Sandbox sandbox(tunnel(9, c.sandbox_args));
    for (const bool json : {false, true}) {
        std::vector<std::string> args;
        if (json)
            args.push_back("--json");
        Program program(with_doh(sandbox, args), {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", c.base_url.value_or(sandbox.origin())}});
        EXPECT_EQ(program.wait_for_exit(20s), 1) << program.out() << program.err();
        if (c.message) {
            EXPECT_EQ(program.err(), "quillmere-tunnel: " + *c.message + "\n");
        }
        EXPECT_TRUE(program.err().starts_with("quillmere-tunnel: ")) << program.err();
        EXPECT_NE(program.err().find(c.names), std::string::npos) << program.err();
        EXPECT_EQ(std::count(program.err().begin(), program.err().end(), '\n'), 1) << program.err();
        if (json) {
            // The error is a JSON line too, just before the last one.
            const auto lines = program.json_lines();
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines.rbegin()[1].at("event"), "error");
            EXPECT_EQ("quillmere-tunnel: " + lines.rbegin()[1].at("message").get<std::string>() + "\n",
                      program.err());
            EXPECT_EQ(lines.back().at("event"), "stopped");
        } else {
            ASSERT_FALSE(program.lines_without_stamps().empty());
            EXPECT_EQ(program.lines_without_stamps().back(), "Stopped");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramFailure,
    ::testing::Values(FailCase{"StatusAnswersNotOk", {"--status-error", "no such tunnel"}, std::nullopt, "no such tunnel"},
                      FailCase{"RelayLookupFinds Nothing", {"--doh-fail"}, std::nullopt, "Couldn't get tunnel ip for tunnel.test"},
                      // Port 9 (discard) on loopback: nothing listens there.
                      FailCase{"NothingListensAtTheBaseUrl", {}, "http://127.0.0.1:9", std::nullopt, "127.0.0.1:9"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::erase(name, ' ');
        return name;
    });

// With --retry a refused token does not end the program: each failed run is
// reported and followed by a longer wait and one new run, so the service
// sees one request per wait; a stop during a wait ends the program at once.
TEST(ProgramRetry, RunsAgainAfterGrowingWaitsAndAStopEndsTheWait)
{
    Sandbox sandbox(tunnel(9));
    const std::string refused = "not-" + TOKEN;
    Program program(with_doh(sandbox, {"--retry"}), {{"QM_TOKEN", refused}, {"QM_BASE_URL", sandbox.origin()}});

    ASSERT_TRUE(program.wait_for_line("trying again in 5 s", 15s)) << program.out() << program.err();
    ASSERT_TRUE(program.wait_for_line("trying again in 10 s", 15s)) << program.out() << program.err();
    const auto stop_at = Clock::now();
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_for_exit(10s), 0) << program.out() << program.err();
    EXPECT_LT(ms_since(stop_at), 2000);

    const std::vector<std::string> one_run{"Fetching tunnel...", "Stopped"};
    std::vector<std::string> expected = one_run;
    expected.push_back("trying again in 5 s, after 1 failure in a row");
    expected.insert(expected.end(), one_run.begin(), one_run.end());
    expected.push_back("trying again in 10 s, after 2 failures in a row");
    EXPECT_EQ(program.lines_without_stamps(), expected);
    EXPECT_EQ(program.err(), "quillmere-tunnel: Invalid token\nquillmere-tunnel: Invalid token\n");

    // One status request per run, none during the waits.
    const auto statuses = sandbox.events_of("status");
    EXPECT_EQ(statuses.size(), 2u) << sandbox.events();
    for (const auto& status : statuses)
        EXPECT_EQ(status.at("token"), refused);
}

// A command line or token the program cannot use: status 2 and the reason,
// before any request (the sandbox saw nothing at all).
struct UsageCase {
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* first_err_line;
};

class ProgramUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ProgramUsage, EndsWithStatusTwoBeforeAnyRequest)
{
    const UsageCase& c = GetParam();
    Sandbox sandbox(tunnel(9));
    auto env = c.env;
    env["QM_BASE_URL"] = sandbox.origin();
    Program program(with_doh(sandbox, c.args), env);
    EXPECT_EQ(program.wait_for_exit(10s), 2);
    EXPECT_EQ(program.err().substr(0, program.err().find('\n')), c.first_err_line);
    EXPECT_EQ(program.out(), "");
    EXPECT_EQ(sandbox.events(), nlohmann::json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramUsage,
    ::testing::Values(
        UsageCase{"TokenOnTheCommandLine", {"--token", "tok-cli"}, {{"QM_TOKEN", "tok-cli"}},
                  "quillmere-tunnel: the token is not taken from the command line, where every user of this "
                  "machine can read it: set QM_TOKEN, or put it in a file and use --token-file PATH (- reads "
                  "standard input)"},
        UsageCase{"NoToken", {}, {},
                  "quillmere-tunnel: no token: set QM_TOKEN, or use --token-file PATH (- reads standard input)"},
        UsageCase{"BlankToken", {}, {{"QM_TOKEN", " \t "}}, "quillmere-tunnel: no token: QM_TOKEN is blank"},
        UsageCase{"UnknownOption", {"--foreground"}, {{"QM_TOKEN", "tok-cli"}},
                  "quillmere-tunnel: unknown option '--foreground'"},
        // What the user typed is quoted visibly: no control reaches the
        // terminal, C0 and C1 alike.
        UsageCase{"ControlsInAnOption",
                  {"--x\x1b[2J\u0080\u0085\u009b\u009f\u00a0"},
                  {{"QM_TOKEN", "tok-cli"}},
                  R"(quillmere-tunnel: unknown option '--x\x1b[2J\u0080\u0085\u009b\u009f)" "\u00a0'"},
        UsageCase{"ControlsInAVariable",
                  {},
                  {{"QM_TOKEN", "tok-cli"}, {"QM_DENY", "10.0.0.1\u009f\x1b]0;x\x07"}},
                  R"(quillmere-tunnel: QM_DENY: "10.0.0.1\u009f\x1b]0;x\x07" is not an IPv4 address or CIDR block)"},
        UsageCase{"UnreadableTokenFile", {"--token-file", "/nonexistent/qm.token"}, {},
                  "quillmere-tunnel: cannot read the token file /nonexistent/qm.token: No such file or directory"},
        // A usage error is final: --retry does not try it again.
        UsageCase{"UnreadableTokenFileWithRetry", {"--retry", "--token-file", "/nonexistent/qm.token"}, {},
                  "quillmere-tunnel: cannot read the token file /nonexistent/qm.token: No such file or directory"},
        UsageCase{"BlankStandardInput",
                  {"--token-file", "-"},
                  {{"QM_TOKEN", "tok-cli"}},
                  "quillmere-tunnel: no token: standard input holds only blanks"},
        // Allow and deny lists that cannot be used; --retry does not try them again.
        UsageCase{"MalformedDenyVariable",
                  {"--retry"},
                  {{"QM_TOKEN", "tok-cli"}, {"QM_DENY", "10.0.0.300"}},
                  "quillmere-tunnel: QM_DENY: \"10.0.0.300\" is not an IPv4 address or CIDR block"},
        UsageCase{"MalformedAllowVariable",
                  {},
                  {{"QM_TOKEN", "tok-cli"}, {"QM_ALLOW", "10.0.0.1/8"}},
                  "quillmere-tunnel: QM_ALLOW: \"10.0.0.1/8\" has bits set past its prefix (the block would be "
                  "10.0.0.0/8)"},
        UsageCase{"UnreadableDenyFile",
                  {"--retry", "--deny-file", "/nonexistent/qm.deny"},
                  {{"QM_TOKEN", "tok-cli"}},
                  "quillmere-tunnel: cannot read the list file /nonexistent/qm.deny: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Settings a run cannot use end the command as a usage error before any
// request, also with --retry (which would otherwise run them again for
// ever): every bad variable is named with its value, in the order of the
// environment table, and neither the relay lookup nor the service sees
// anything.
TEST(ProgramSettings, BadValuesAreAUsageErrorBeforeAnyRequest)
{
    Sandbox sandbox(tunnel(9));
    Program program(with_doh(sandbox, {"--retry", "--auto-renew"}), {{"QM_TOKEN", TOKEN},
                                                                     {"QM_BASE_URL", sandbox.origin()},
                                                                     {"QM_MAX_SESSIONS", "0"},
                                                                     {"QM_HELLO_INTERVAL", "abc"},
                                                                     {"QM_SESSION_IDLE_SEC", "soon"},
                                                                     {"QM_LOCAL_HOST", "127.0.0.1:53640"},
                                                                     {"QM_DENY", "10.0.0.300"}});
    EXPECT_EQ(program.wait_for_exit(10s), 2) << program.out() << program.err();
    EXPECT_EQ(program.err(), "quillmere-tunnel: QM_LOCAL_HOST: \"127.0.0.1:53640\" is not a host name or IP address "
                             "(the local port comes from the service)\n"
                             "quillmere-tunnel: QM_HELLO_INTERVAL is not a number: 'abc'\n"
                             "quillmere-tunnel: QM_MAX_SESSIONS is not a whole number of at least 1: '0'\n"
                             "quillmere-tunnel: QM_DENY: \"10.0.0.300\" is not an IPv4 address or CIDR block\n"
                             "quillmere-tunnel: QM_SESSION_IDLE_SEC is not a number: 'soon'\n");
    EXPECT_EQ(program.out(), "");
    EXPECT_EQ(sandbox.events(), nlohmann::json::array());
}

// With the relay lookup and the service down, a bad setting is still what
// the command reports, not the lookup that would have failed first; the
// value's control characters reach the terminal written out.
TEST(ProgramSettings, ABadValueComesBeforeTheLookupWithTheServiceDown)
{
    // Port 9 (discard) on loopback: nothing listens there.
    Program program({"http://127.0.0.1:9/resolve", "--retry", "--json"}, {{"QM_TOKEN", TOKEN},
                                                                          {"QM_BASE_URL", "ftp://127.0.0.1:9"},
                                                                          {"QM_HELLO_INTERVAL", "abc"},
                                                                          {"QM_DATA_PATH", "\x1b[31mepoll"}});
    EXPECT_EQ(program.wait_for_exit(10s), 2) << program.out() << program.err();
    EXPECT_EQ(program.err(),
              "quillmere-tunnel: QM_BASE_URL: \"ftp://127.0.0.1:9\" has the scheme \"ftp\": only http and https work\n"
              "quillmere-tunnel: QM_HELLO_INTERVAL is not a number: 'abc'\n"
              "quillmere-tunnel: QM_DATA_PATH is not one of auto, epoll, io_uring: '\\x1b[31mepoll'\n");
    EXPECT_EQ(program.out(), "");
}

// The installed program itself (built-in endpoints): what needs no service.
TEST(ProgramItself, HelpAndVersionEndWithStatusZero)
{
    Program help({"--help"}, {}, "", QM_CLI_PATH);
    EXPECT_EQ(help.wait_for_exit(10s), 0);
    EXPECT_TRUE(help.out().starts_with("Usage: quillmere-tunnel [OPTIONS]\n")) << help.out();
    EXPECT_NE(help.out().find("relay, until SIGINT or SIGTERM.\n"), std::string::npos) << help.out();

    Program version({"--version"}, {}, "", QM_CLI_PATH);
    EXPECT_EQ(version.wait_for_exit(10s), 0);
    EXPECT_TRUE(std::regex_match(version.out(), std::regex("quillmere-tunnel [0-9]+\\.[0-9]+(\\.[0-9]+)*\n")))
        << version.out();

    Program refused({"--token=secret"}, {}, "", QM_CLI_PATH);
    EXPECT_EQ(refused.wait_for_exit(10s), 2);
    EXPECT_EQ(refused.out(), "");
}

}  // namespace
}  // namespace qm::test
