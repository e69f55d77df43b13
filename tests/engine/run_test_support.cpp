#include "tests/engine/run_test_support.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::test {

namespace {

// The client under test must reach the sandbox directly, whatever proxy the
// machine running the tests has configured.
class NoProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }
};
[[maybe_unused]] const auto* const no_proxy_environment =
    ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

std::string read_line(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("qm-sandbox: no READY line in time");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            throw std::runtime_error("qm-sandbox ended before READY: " + line);
        if (c == '\n')
            return line;
        line += c;
    }
}

httplib::Client debug_client(int port)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client;
}

}  // namespace

Sandbox::Sandbox(std::vector<std::string> args)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> argv_text{QM_SANDBOX_PATH, "--http-port", "0", "--exit-on-stdin-eof"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, QM_SANDBOX_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    if (rc != 0) {
        ::close(out[0]);
        ::close(stdin_fd_);
        throw std::runtime_error("cannot start qm-sandbox: " + std::string(std::strerror(rc)));
    }

    std::string ready;
    try {
        ready = read_line(out[0], 15s);
    } catch (...) {
        ::close(out[0]);
        ::close(stdin_fd_);
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
    ::close(out[0]);  // the sandbox writes nothing more to it

    // READY http=41234 relay=127.0.0.1 tunnel=demo:30001 ...
    std::istringstream words(ready);
    std::string word;
    words >> word;
    if (word != "READY")
        throw std::runtime_error("qm-sandbox: unexpected first line: " + ready);
    while (words >> word) {
        if (word.starts_with("http="))
            http_port_ = std::stoi(word.substr(5));
        else if (word.starts_with("relay="))
            relay_ip_ = word.substr(6);
        else if (word.starts_with("tunnel=")) {
            const auto colon = word.rfind(':');
            tunnels_[word.substr(7, colon - 7)] = std::stoi(word.substr(colon + 1));
        }
    }
}

Sandbox::~Sandbox()
{
    ::close(stdin_fd_);  // --exit-on-stdin-eof
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string Sandbox::origin() const
{
    return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string Sandbox::resolve_url() const
{
    return origin() + "/resolve";
}

int Sandbox::tunnel_port(const std::string& token) const
{
    return tunnels_.at(token);
}

Endpoints Sandbox::endpoints() const
{
    return {SANDBOX_SERVICE_HOST, resolve_url()};
}

nlohmann::json Sandbox::events() const
{
    auto client = debug_client(http_port_);
    auto res = client.Get("/debug/events");
    if (!res || res->status != 200)
        throw std::runtime_error("qm-sandbox: /debug/events failed");
    return nlohmann::json::parse(res->body);
}

std::vector<nlohmann::json> Sandbox::events_of(const std::string& kind) const
{
    std::vector<nlohmann::json> out;
    for (const auto& e : events())
        if (e.value("t", "") == kind)
            out.push_back(e);
    return out;
}

bool Sandbox::wait_for_event(const std::string& kind, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return !events_of(kind).empty(); }, timeout);
}

RunEnv::RunEnv(const Sandbox& sandbox, std::map<std::string, std::optional<std::string>> overrides)
{
    std::map<std::string, std::optional<std::string>> values{{"QM_BASE_URL", sandbox.origin()},
                                                             {"QM_LOCAL_HOST", std::nullopt},
                                                             {"QM_HELLO_INTERVAL", std::nullopt},
                                                             {"QM_SESSION_IDLE_SEC", std::nullopt}};
    for (auto& [name, value] : overrides)
        values[name] = std::move(value);
    for (auto& [name, value] : values)
        vars_.push_back(std::make_unique<ScopedEnv>(name, value));
}

std::string line_of(const StatusEvent& event)
{
    if (event.kind == "stage")
        return "stage " + event.text("stage").value_or("?");
    if (event.kind == "running")
        return "running " + event.text("public_host").value_or("?") + " " +
               std::to_string(event.integer("tunnel_port").value_or(-1)) + " " +
               std::to_string(event.integer("local_port").value_or(-1)) + " " +
               event.text("relay_host").value_or("?");
    if (event.kind == "error")
        return "error " + event.text("message").value_or("?");
    return event.kind;
}

std::optional<EventRecord::Seen> EventRecord::wait_for(const std::function<bool(const StatusEvent&)>& match,
                                                       std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        while (checked_ < seen_.size()) {
            const Seen& s = seen_[checked_++];
            if (match(s.event))
                return s;
        }
        if (auto event = queue_->try_take()) {
            seen_.push_back({std::move(*event), Clock::now()});
            continue;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

std::optional<EventRecord::Seen> EventRecord::wait_for_line(const std::string& line,
                                                            std::chrono::milliseconds timeout)
{
    return wait_for([&](const StatusEvent& e) { return line_of(e) == line; }, timeout);
}

std::optional<EventRecord::Seen> EventRecord::wait_for_stopped(std::chrono::milliseconds timeout)
{
    return wait_for([](const StatusEvent& e) { return e.kind == "stopped"; }, timeout);
}

void EventRecord::take_all()
{
    while (auto event = queue_->try_take())
        seen_.push_back({std::move(*event), Clock::now()});
}

std::vector<std::string> EventRecord::lines_without_hello() const
{
    std::vector<std::string> lines;
    for (const auto& s : seen_)
        if (s.event.kind != "hello")
            lines.push_back(line_of(s.event));
    return lines;
}

int EventRecord::hello_count() const
{
    int n = 0;
    for (const auto& s : seen_)
        n += s.event.kind == "hello";
    return n;
}

RunnerUnderTest::RunnerUnderTest(Endpoints endpoints)
    : queue_(std::make_shared<StatusQueue>()),
      runner_(std::make_unique<TunnelRunner>(queue_, std::move(endpoints))),
      events_(queue_)
{
}

RunnerUnderTest::~RunnerUnderTest()
{
    runner_->stop();
    // A renewal held by the sandbox may take a few seconds to return.
    EXPECT_TRUE(runner_->wait_for_worker(30.0)) << "the worker did not end";
}

UdpPeer::UdpPeer()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("UdpPeer: cannot bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

UdpPeer::~UdpPeer()
{
    ::close(fd_);
}

void UdpPeer::send_to(const std::string& data, std::uint16_t port) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) const
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    std::vector<char> buffer(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return std::nullopt;
    return Datagram{std::string(buffer.data(), static_cast<std::size_t>(n)), ntohs(from.sin_port)};
}

namespace {

int count_entries(const char* dir)
{
    DIR* d = ::opendir(dir);
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

}  // namespace

int count_open_fds()
{
    return count_entries("/proc/self/fd");
}

int count_threads()
{
    return count_entries("/proc/self/task");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace qm::test
