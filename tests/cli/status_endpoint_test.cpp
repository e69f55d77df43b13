// The command for servers, as a process against the real qm-sandbox on
// loopback: its status endpoint read over HTTP (--status-listen), and its
// notifications to a service manager read from a datagram socket of the
// test's own (NOTIFY_SOCKET).

#include "tests/common/program_process.hpp"
#include "tests/engine/run_test_support.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace qm::test {
namespace {

// Its tail, "status-secret", is searched for by itself too, so that an answer showing only part of
// the token also fails.
const std::string TOKEN = "tok-status-secret";

// Builds the launch that the tests here share: the sandbox's resolve URL as first argument, then
// the caller's options, with the token and the service's address in the environment. Both
// variables are set last and so replace a caller's value of the same name.
ProgramLaunch command(const Sandbox& sandbox, std::vector<std::string> args,
                      std::map<std::string, std::string> env = {})
{
    args.insert(args.begin(), sandbox.resolve_url());
    env["QM_TOKEN"] = TOKEN;
    env["QM_BASE_URL"] = sandbox.origin();
    ProgramLaunch launch;
    launch.path = QM_CLI_DRIVER_PATH;
    launch.args = std::move(args);
    launch.env = std::move(env);
    return launch;
}

// The port from "status requests at http://127.0.0.1:PORT/ (...)".
int status_port(ProgramProcess& program)
{
    // The tests ask for port 0, so the system picks a free one and this line is the only place to
    // learn it.
    const auto line = program.wait_for_line("status requests at http://127.0.0.1:", 15s);
    if (!line)
        return 0;
    std::smatch m;
    // Zero stands for a missing line and for one without a port alike; callers assert on it before
    // they go on.
    return std::regex_search(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")) ? std::stoi(m[1]) : 0;
}

// Status 0 means that no HTTP answer came at all.
struct Got {
    int status = 0;
    std::string body;
};

Got get(int port, const std::string& path)
{
    httplib::Client client("127.0.0.1", port);
    // The limits turn an endpoint that hangs into a failed check, not a test that never ends.
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    const auto res = client.Get(path);
    if (!res)
        return {};
    return {res->status, res->body};
}

// The value of one sample ("name{labels} value"), when the text has it.
std::optional<double> sample(const std::string& metrics, const std::string& series)
{
    std::istringstream lines(metrics);
    // The added space makes the name match whole: a longer name that begins the same is passed
    // over, and so are the "# TYPE" lines, which start with a hash.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(series + " "))
            return std::stod(line.substr(series.size() + 1));
    // Empty is not zero: comparing an empty optional with 0.0 is false, so a check for 0.0 also
    // proves that the sample is there.
    return std::nullopt;
}

// Asks again until `ok` holds for the answer (the command's loop takes the
// figures up within a turn), at most `tries` times a tenth of a second apart.
Got get_until(int port, const std::string& path, const std::function<bool(const Got&)>& ok, int tries = 100)
{
    Got got;
    for (int i = 0; i < tries; ++i) {
        got = get(port, path);
        if (ok(got))
            return got;
        std::this_thread::sleep_for(100ms);
    }
    // The last answer comes back even if `ok` never held. Callers therefore check it again, and
    // their failure message shows what the endpoint said.
    return got;
}

TEST(StatusEndpoint, MetricsHealthAndPeersFollowTheTunnel)
{
    // On the heap, so that the server can be taken down in mid-test while the sandbox and the
    // command go on.
    auto echo = std::make_unique<EchoService>();
    // Copied now, because the expected warning names this port after the server is gone.
    const std::uint16_t local_port = echo->port();
    Sandbox sandbox({"--tunnel", TOKEN + ":0:" + std::to_string(local_port)});
    ProgramProcess program(command(sandbox, {"--status-listen", "127.0.0.1:0"}));
    const int port = status_port(program);
    ASSERT_NE(port, 0) << program.out() << program.err();
    ASSERT_TRUE(program.wait_for_line("first HELLO sent", 15s)) << program.out() << program.err();

    UdpPeer peer;
    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));
    const std::string payload = "counted by the metrics";
    // One datagram in and its echo back: each direction must count exactly 1, with the same number
    // of bytes, 22 for this text.
    peer.send_to(payload, public_port);
    ASSERT_TRUE(peer.receive(5s)) << "no echo through the tunnel";

    // Waits for the way back, the later half of the round trip, so the counts of the way in,
    // checked below, have been made by then.
    const Got metrics = get_until(port, "/metrics", [](const Got& g) {
        return sample(g.body, R"(quillmere_tunnel_datagrams_total{direction="to_relay"})") == 1.0;
    });
    EXPECT_EQ(metrics.status, 200);
    const std::string& m = metrics.body;
    const double bytes = static_cast<double>(payload.size());
    EXPECT_EQ(sample(m, R"(quillmere_tunnel_datagrams_total{direction="to_local"})"), 1.0) << m;
    EXPECT_EQ(sample(m, R"(quillmere_tunnel_bytes_total{direction="to_local"})"), bytes) << m;
    EXPECT_EQ(sample(m, R"(quillmere_tunnel_bytes_total{direction="to_relay"})"), bytes) << m;
    EXPECT_EQ(sample(m, R"(quillmere_tunnel_state{state="running"})"), 1.0) << m;
    // States that do not hold are listed with 0 and not left out.
    EXPECT_EQ(sample(m, R"(quillmere_tunnel_state{state="fetching"})"), 0.0) << m;
    EXPECT_EQ(sample(m, "quillmere_tunnel_sessions_open"), 1.0) << m;
    EXPECT_EQ(sample(m, R"(quillmere_tunnel_dropped_total{reason="malformed"})"), 0.0) << m;
    EXPECT_EQ(sample(m, "quillmere_tunnel_local_server_answering"), 1.0) << m;
    EXPECT_EQ(sample(m, R"(quillmere_tunnel_backend{backend="epoll"})"), 1.0) << m;
    EXPECT_EQ(sample(m, R"(quillmere_tunnel_renewals_total{result="failed"})"), 0.0) << m;
    const auto since_hello = sample(m, "quillmere_tunnel_seconds_since_hello");
    // Asserted first, since the next line dereferences it.
    ASSERT_TRUE(since_hello) << m;
    EXPECT_GE(*since_hello, 0.0);
    EXPECT_NE(m.find("# TYPE quillmere_tunnel_datagrams_total counter"), std::string::npos) << m;

    const Got peers = get_until(port, "/peers", [](const Got& g) {
        // With exceptions turned off, an empty or broken body parses to a discarded value, which
        // here means "ask again".
        const auto j = nlohmann::json::parse(g.body, nullptr, false);
        return !j.is_discarded() && j["peers"].size() == 1 && j["peers"][0]["to_relay_datagrams"] == 1;
    });
    const auto list = nlohmann::json::parse(peers.body, nullptr, false);
    // These two assertions guard the access to the first row below, as the polling may have run
    // out without a match.
    ASSERT_FALSE(list.is_discarded()) << peers.body;
    ASSERT_EQ(list["peers"].size(), 1u) << peers.body;
    const auto& row = list["peers"][0];
    EXPECT_EQ(row["remote"], "127.0.0.1:" + std::to_string(peer.port())) << row;
    // Only the loopback prefix is certain; the rest of the address is the command's choice.
    EXPECT_TRUE(row["seen_as"].get<std::string>().starts_with("127.")) << row;
    EXPECT_EQ(row["to_local_datagrams"], 1) << row;
    EXPECT_EQ(row["to_local_bytes"], payload.size()) << row;
    EXPECT_TRUE(std::regex_match(row["last_active"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)"))) << row;

    const Got healthy = get(port, "/healthz");
    EXPECT_EQ(healthy.status, 200) << healthy.body;
    EXPECT_EQ(healthy.body, "ok\n");

    // The local server goes away: what the peer sends now is refused.
    echo.reset();
    // A refused UDP datagram is usually reported on a later call on the socket, so a single one
    // might go unnoticed.
    for (int i = 0; i < 3; ++i)
        peer.send_to("nobody home", public_port);
    const Got sick = get_until(port, "/healthz", [](const Got& g) { return g.status == 503; });
    EXPECT_EQ(sick.status, 503);
    EXPECT_NE(sick.body.find("Local server 127.0.0.1:" + std::to_string(local_port) + " is not answering"),
              std::string::npos)
        << sick.body;
    const Got refused = get(port, "/metrics");
    EXPECT_EQ(sample(refused.body, "quillmere_tunnel_local_server_answering"), 0.0) << refused.body;
    // At least one, as how many of the three sends are reported refused is not fixed. A missing
    // sample counts as 0 and fails.
    EXPECT_GE(sample(refused.body, "quillmere_tunnel_local_refused_total").value_or(0), 1.0) << refused.body;

    // No answer carries the token.
    for (const char* path : {"/", "/metrics", "/healthz", "/peers"}) {
        const Got any = get(port, path);
        // Without this a request that got no answer would pass the token checks with its empty
        // body.
        EXPECT_NE(any.status, 0) << path;
        EXPECT_EQ(any.body.find(TOKEN), std::string::npos) << path << ": " << any.body;
        EXPECT_EQ(any.body.find("status-secret"), std::string::npos) << path;
    }

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0) << program.err();
    // An orderly stop leaves nothing on standard error, even after the local server was lost.
    EXPECT_EQ(program.err(), "");
}

// A renewal the service refuses is counted, and the tunnel is not healthy
// while the warning holds, with the service's reason in the answer.
TEST(StatusEndpoint, ARefusedRenewalIsCountedAndMakesTheTunnelUnhealthy)
{
    EchoService echo;
    // The sandbox answers renewals with this text, which has to turn up in the health answer
    // below.
    Sandbox sandbox({"--tunnel", TOKEN + ":0:" + std::to_string(echo.port()), "--renew-error", "quota spent"});
    ProgramProcess program(command(sandbox, {"--status-listen", "127.0.0.1:0", "--auto-renew"}));
    const int port = status_port(program);
    ASSERT_NE(port, 0) << program.out() << program.err();
    // The sandbox has seen the request, but the command may still have to take in the refusal;
    // hence the polling that follows.
    ASSERT_TRUE(sandbox.wait_for_event("renew", 15s));

    const Got metrics = get_until(port, "/metrics", [](const Got& g) {
        return sample(g.body, R"(quillmere_tunnel_renewals_total{result="failed"})") == 1.0;
    });
    EXPECT_EQ(sample(metrics.body, R"(quillmere_tunnel_renewals_total{result="failed"})"), 1.0) << metrics.body;
    EXPECT_EQ(sample(metrics.body, R"(quillmere_tunnel_renewals_total{result="done"})"), 0.0) << metrics.body;
    // Polled by itself: the counter and the warning need not show in the same turn.
    const Got health = get_until(port, "/healthz", [](const Got& g) { return g.status == 503; });
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find("Renewal failed at "), std::string::npos) << health.body;
    EXPECT_NE(health.body.find("quota spent"), std::string::npos) << health.body;
    EXPECT_EQ(health.body.find(TOKEN), std::string::npos) << health.body;
    EXPECT_EQ(sample(get(port, "/metrics").body, R"(quillmere_tunnel_warning{trouble="renewal"})"), 1.0);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0) << program.err();
}

// A client that connects and never finishes its request holds one of the
// endpoint's threads: others are answered meanwhile, and a stop ends the
// command all the same.
TEST(StatusEndpoint, AStuckClientHoldsUpNeitherOtherClientsNorTheStop)
{
    EchoService echo;
    Sandbox sandbox({"--tunnel", TOKEN + ":0:" + std::to_string(echo.port())});
    // No host before the colon: the endpoint must then choose loopback, which the "host" of its
    // event confirms.
    ProgramProcess program(command(sandbox, {"--status-listen", ":0", "--json"}));
    const auto line = program.wait_for_line(R"("event":"status_listen")", 15s);
    ASSERT_TRUE(line) << program.out() << program.err();
    const auto listening = nlohmann::json::parse(*line);
    EXPECT_EQ(listening["host"], "127.0.0.1");
    const int port = listening["port"];
    ASSERT_TRUE(program.wait_for_line(R"("stage":"Running")", 15s)) << program.out();

    const int stuck = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stuck, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stuck, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    // The empty line that ends the headers is missing, so the server has to go on waiting for the
    // rest.
    const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(stuck, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));

    EXPECT_EQ(get(port, "/healthz").status, 200);

    // The stuck connection is still open here and is closed only after the exit. Closing it
    // earlier would free the thread and prove nothing about the stop.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(10s), 0) << program.err();
    ::close(stuck);
}

TEST(StatusEndpoint, AnAddressThatCannotBeHadEndsTheCommandBeforeTheRun)
{
    // A port some other program listens on.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    // The port stays zero, so bind takes a free one and getsockname tells which.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof at;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const std::string port = std::to_string(ntohs(at.sin_port));

    EchoService echo;
    Sandbox sandbox({"--tunnel", TOKEN + ":0:" + std::to_string(echo.port())});
    // Two kinds of failure: 99999 is above 65535, a usage error with status 2 and the hint to the
    // help; the taken port is well formed and fails only when listening, with status 1 and the
    // system's reason.
    const struct {
        const char* value;
        int status;
        std::string err;
    } cases[] = {
        {"127.0.0.1:99999", 2,
         "quillmere-tunnel: --status-listen needs PORT, :PORT, IPV4:PORT or [IPV6]:PORT (PORT 0 to 65535), not "
         "'127.0.0.1:99999'\nTry 'quillmere-tunnel --help'.\n"},
        {port.c_str(), 1,
         "quillmere-tunnel: cannot listen for status requests on 127.0.0.1:" + port + ": Address already in use\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ProgramProcess program(command(sandbox, {"--status-listen", c.value}));
        EXPECT_EQ(program.wait_for_exit(15s), c.status);
        EXPECT_EQ(program.err(), c.err);
        EXPECT_EQ(program.out(), "");
    }
    // Neither launch asked the service for the tunnel, so the address was dealt with before the
    // run began.
    EXPECT_TRUE(sandbox.events_of("resolve").empty());
    ::close(taken);
}

// A datagram socket of the test's own in place of a service manager's.
class NotifySocket {
public:
    NotifySocket()
    {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X's.
        char dir[] = "/tmp/qm-notify-XXXXXX";
        if (!::mkdtemp(dir))
            throw std::runtime_error("mkdtemp");
        dir_ = dir;
        path_ = dir_ + "/notify";
        // Closed on exec, so the programs started later do not inherit the test's end.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path has 28 characters, well within the fixed array, so nothing is cut off.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("notify socket");
        // A tenth of a second: recv gives up after it, which lets read_until count its turns and
        // come to an end when nothing arrives.
        const timeval wait{0, 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket()
    {
        ::close(fd_);
        // Closing a bound Unix socket leaves its file behind; it goes with the folder.
        std::filesystem::remove_all(dir_);
    }
    // The object owns a descriptor and a folder; a copy would close and remove them a second time.
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }

    // Every message that came, in order, until `done` holds for them or
    // `turns` tenths of a second passed without.
    std::vector<std::string> read_until(const std::function<bool(const std::vector<std::string>&)>& done,
                                        int turns = 150)
    {
        // `done` is asked before each read, so what was collected earlier may settle it without
        // waiting. A turn is one recv, and a message that arrives uses one up as well.
        for (int i = 0; i < turns && !done(messages_); ++i) {
            char buffer[4096];
            // A datagram socket keeps message borders: one recv gives one whole notification, as
            // long as it fits the buffer.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0)
                messages_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        // Everything since the socket was made, not only what this call read; counts over the
        // result cover the whole run.
        return messages_;
    }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> messages_;
};

// Counts messages equal to the whole text; one that merely contains it does not count.
long count(const std::vector<std::string>& messages, const std::string& text)
{
    return std::count(messages.begin(), messages.end(), text);
}

TEST(ServiceNotify, ReadyStatusWatchdogAndStoppingReachTheManager)
{
    const struct {
        const char* name;
        // WATCHDOG_USEC is in microseconds, so 1000000 is one second. "self" is a placeholder
        // replaced below; pid 1 is not the command's, so it must not feed that watchdog.
        std::map<std::string, std::string> env;  // besides NOTIFY_SOCKET
        bool watched;
    } cases[] = {
        {"watched", {{"WATCHDOG_USEC", "1000000"}}, true},
        {"watched, this process named", {{"WATCHDOG_USEC", "1000000"}, {"WATCHDOG_PID", "self"}}, true},
        {"watching another process", {{"WATCHDOG_USEC", "1000000"}, {"WATCHDOG_PID", "1"}}, false},
        {"not watched", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EchoService echo;
        Sandbox sandbox({"--tunnel", TOKEN + ":0:" + std::to_string(echo.port())});
        // Made before the command starts, so that its first notification already finds the socket.
        NotifySocket manager;
        auto env = c.env;
        env["NOTIFY_SOCKET"] = manager.path();
        auto launch = command(sandbox, {}, env);
        // The lookup by brackets would add an empty WATCHDOG_PID where there is none; asking for
        // the key first prevents that.
        const bool self = env.contains("WATCHDOG_PID") && env["WATCHDOG_PID"] == "self";
        if (self) {
            // The child's own pid, which only a shell that execs it knows.
            launch.env.erase("WATCHDOG_PID");
            // exec keeps the process id, so the shell's $$ is the command's own pid. The path put
            // after the script becomes $0 and the former arguments become "$@". This must come
            // before the next line overwrites the path.
            launch.args.insert(launch.args.begin(), {"-c", "WATCHDOG_PID=$$ exec \"$0\" \"$@\"", launch.path});
            launch.path = "/bin/sh";
        }
        ProgramProcess program(launch);
        ASSERT_TRUE(program.wait_for_line("first HELLO sent", 15s)) << program.out() << program.err();

        // Two pets after the tunnel runs (a second apart at most), or the
        // same wait without any when nobody watches.
        const auto pets_after_ready = [](const std::vector<std::string>& got) {
            // Counting starts at READY=1: pets sent while the tunnel was still starting do not
            // count.
            const auto ready = std::find(got.begin(), got.end(), "READY=1");
            return ready != got.end() && std::count(ready, got.end(), "WATCHDOG=1") >= 2;
        };
        // Up to 15 s for the pets to come; unwatched, up to 2.5 s, time enough for several pets
        // from a one-second watchdog if any were sent.
        auto got = manager.read_until(pets_after_ready, c.watched ? 150 : 25);
        EXPECT_EQ(count(got, "READY=1"), 1);
        EXPECT_EQ(pets_after_ready(got), c.watched);
        if (!c.watched) {
            // Stricter than the check above: no pet at all, not even before READY=1.
            EXPECT_EQ(count(got, "WATCHDOG=1"), 0);
        }
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& m) {
            return m.starts_with("STATUS=Running, public 127.0.0.1:");
        })) << ::testing::PrintToString(got);

        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_for_exit(10s), 0) << program.err();
        // Read after the exit: datagrams already queued stay readable when their sender is gone.
        got = manager.read_until([](const auto& m) { return count(m, "STOPPING=1") == 1; }, 20);
        EXPECT_EQ(count(got, "STOPPING=1"), 1) << ::testing::PrintToString(got);
        for (const auto& message : got)
            EXPECT_EQ(message.find(TOKEN), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace qm::test
