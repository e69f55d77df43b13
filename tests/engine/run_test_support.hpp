#pragma once

#include "tests/common/process_counts.hpp"
#include "tests/common/sandbox_process.hpp"
#include "tests/common/scoped_env.hpp"
#include "tests/common/udp_peer.hpp"

// What the run and runner tests share: the real qm-sandbox process on
// loopback, the status queue as a timed record, blocking UDP sockets on
// 127.0.0.1 (those three from tests/common), a run's variables as the
// settings value the runner takes, and fd/thread counts. Nothing here
// leaves 127.0.0.0/8.

#include "engine/run/status_events.hpp"
#include "engine/run/tunnel_runner.hpp"
#include "settings/run_config.hpp"
#include "settings/run_settings.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where the sandbox claims to live; the lookup is always for this name and
// the sandbox answers it with its relay address.
inline constexpr const char* SANDBOX_SERVICE_HOST = "relay.sandbox.test";

// One qm-sandbox process, started with --http-port 0 --exit-on-stdin-eof and
// the given extra arguments; ready once its READY line has been read (throws
// otherwise). It ends when the object goes (its standard input closes).
class Sandbox {
public:
    explicit Sandbox(std::vector<std::string> args) : process_(args) {}

    int http_port() const { return process_.ready().http_port; }
    std::string origin() const { return process_.origin(); }  // "http://127.0.0.1:<port>"
    std::string resolve_url() const;                           // origin + "/resolve"
    std::string relay_ip() const { return process_.ready().relay_ip; }
    int tunnel_port(const std::string& token) const { return process_.ready().tunnels.at(token); }

    // The runner's endpoints for this sandbox.
    Endpoints endpoints() const;

    // GET /debug/events, and those of one kind ("hello", "renew", ...).
    nlohmann::json events() const;
    std::vector<nlohmann::json> events_of(const std::string& kind) const;
    // Waits until an event of the kind has been recorded.
    bool wait_for_event(const std::string& kind, std::chrono::milliseconds timeout) const;

private:
    SandboxProcess process_;
};

// The program's variables for a test's runs: QM_BASE_URL at the sandbox, the
// others unset, then the overrides (nullopt: unset). The runner takes them
// as values built by the same rules the window and the command use; the
// process environment is left alone.
class RunVariables {
public:
    explicit RunVariables(const Sandbox& sandbox, std::map<std::string, std::optional<std::string>> overrides = {});

    RunSettings settings() const;  // for the sandbox's service host
    SessionIdleSetting session_idle() const;

private:
    std::optional<std::string> value(const char* name) const;

    std::map<std::string, std::optional<std::string>> values_;
};

// A status event as one line, for whole-sequence comparisons:
//   "stage Fetching tunnel...", "running 127.0.0.1 30001 5000 127.0.0.1",
//   "hello", "error <message>", "stopped".
std::string line_of(const StatusEvent& event);

// The status queue read by the test, each event with the time it was taken.
class EventRecord {
public:
    explicit EventRecord(StatusQueuePtr queue) : queue_(std::move(queue)) {}

    struct Seen {
        StatusEvent event;
        Clock::time_point at;
    };

    // Takes events until one matches; that one, or nothing at the time-out.
    std::optional<Seen> wait_for(const std::function<bool(const StatusEvent&)>& match,
                                 std::chrono::milliseconds timeout);
    std::optional<Seen> wait_for_line(const std::string& line, std::chrono::milliseconds timeout);
    std::optional<Seen> wait_for_stopped(std::chrono::milliseconds timeout);

    // Takes what is queued now.
    void take_all();

    const std::vector<Seen>& seen() const { return seen_; }
    // Every event so far as lines, `hello` events left out, and their count.
    std::vector<std::string> lines_without_hello() const;
    int hello_count() const;

private:
    StatusQueuePtr queue_;
    std::vector<Seen> seen_;
    std::size_t checked_ = 0;
};

// A runner for one test; on the way out it stops the run and waits for the
// worker, so that no run outlives the test's sandbox or environment.
class RunnerUnderTest {
public:
    explicit RunnerUnderTest(Endpoints endpoints, RunTiming timing = {}, SessionIdleSetting session_idle = {});
    ~RunnerUnderTest();

    TunnelRunner& operator*() { return *runner_; }
    TunnelRunner* operator->() { return runner_.get(); }
    EventRecord& events() { return events_; }

private:
    StatusQueuePtr queue_;
    std::unique_ptr<TunnelRunner> runner_;
    EventRecord events_;
};

// Polls `condition` every few milliseconds until it holds or the time-out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace qm::test
