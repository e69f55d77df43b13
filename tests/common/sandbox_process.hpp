#pragma once

// The real qm-sandbox process on loopback for the tests, and the READY line
// it prints once everything listens.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// "READY http=41234 relay=127.0.0.1 tunnel=demo:30001 ...": the sandbox's
// HTTP port, its relay address and each tunnel's public port by token
// (tokens arrive with their unusual bytes as %XX and are decoded).
struct ReadyLine {
    int http_port = 0;
    std::string relay_ip;
    std::map<std::string, int> tunnels;

    bool operator==(const ReadyLine&) const = default;
};

// Nothing for a line that is not a READY line with an HTTP port.
std::optional<ReadyLine> parse_ready_line(std::string_view line);

// One qm-sandbox process (QM_SANDBOX_PATH), started with --http-port 0
// --exit-on-stdin-eof and the given arguments, its standard error the
// test's. The constructor returns once the READY line has been read and
// throws std::runtime_error when the sandbox ends before it or prints none
// within `timeout`. It ends when the object goes (its standard input closes;
// SIGTERM when that is not enough). On Windows the sandbox is the Linux one,
// which the tests cannot start themselves: the sandbox launcher
// (tests/common/sandbox_launcher.cpp) at QM_SANDBOX_LAUNCHER
// ("127.0.0.1:<port>") starts and ends it for them.
class SandboxProcess {
public:
    explicit SandboxProcess(const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(15));
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    const ReadyLine& ready() const { return ready_; }
    std::string origin() const;  // "http://127.0.0.1:<port>"

    // GET /debug/events: what the sandbox saw; nothing when it does not answer.
    std::optional<nlohmann::json> events() const;

private:
    void stop();
    void spawn(const std::vector<std::string>& args, int stdin_read, int stdout_write);

    // The child's process id and the write end of its standard input; on
    // Windows, the launcher's number for the sandbox in pid_.
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    ReadyLine ready_;
};

}  // namespace qm::test
