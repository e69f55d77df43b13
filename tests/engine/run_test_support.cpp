/*
 * Connects a test to both ends of a tunnel run: what the sandbox process recorded, read over HTTP,
 * and what the runner reported, read from a status queue. RunnerUnderTest gives one queue to the
 * TunnelRunner and to an EventRecord, which moves events from it into a list it keeps. The waits
 * search that list through a cursor, so a test has to wait for events in the order they arrive,
 * while the line and count helpers read the whole list. Waiting is done by polling against a
 * steady-clock deadline.
 */
#include "tests/engine/run_test_support.hpp"

#include "engine/task/overloaded.hpp"
#include "tests/common/clean_env.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qm::test {

namespace {

// The client under test must reach the sandbox directly, whatever proxy the
// machine running the tests has configured.
class NoProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override { unset_proxy_variables(); }
};
// Registered during static initialisation, before main runs the tests, so SetUp comes before the
// first of them. GoogleTest takes ownership of the object, hence no delete.
[[maybe_unused]] const auto* const no_proxy_environment = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

}  // namespace

std::string Sandbox::resolve_url() const
{
    return origin() + "/resolve";
}

Endpoints Sandbox::endpoints() const
{
    return {SANDBOX_SERVICE_HOST, resolve_url()};
}

nlohmann::json Sandbox::events() const
{
    auto events = process_.events();
    if (!events)
        throw std::runtime_error("qm-sandbox: /debug/events failed");
    return std::move(*events);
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
    // An event recorded before the call counts too. Each poll fetches the full event list, and a
    // failed fetch throws out of the wait instead of counting as "not yet".
    return eventually([&] { return !events_of(kind).empty(); }, timeout);
}

RunVariables::RunVariables(const Sandbox& sandbox, std::map<std::string, std::optional<std::string>> overrides)
{
    // Gives each program variable a key even when unset, which lets value() tell an unset variable
    // (nullopt) from an unknown name (at() throws).
    for (const char* name : PROGRAM_VARIABLES)
        values_[name] = std::nullopt;
    values_["QM_BASE_URL"] = sandbox.origin();
    // Applied last, so an override can replace or unset even QM_BASE_URL.
    for (auto& [name, value] : overrides)
        values_[name] = std::move(value);
}

std::optional<std::string> RunVariables::value(const char* name) const
{
    // Only the program's own variables: a name the list lacks is a test's
    // mistake, not an unset variable.
    return values_.at(name);
}

RunSettings RunVariables::settings() const
{
    return run_settings_from([this](const char* name) { return value(name); }, SANDBOX_SERVICE_HOST);
}

SessionIdleSetting RunVariables::session_idle() const
{
    return session_idle_from(value("QM_SESSION_IDLE_SEC"));
}

std::string line_of(const StatusEvent& event)
{
    const std::string kind(kind_name(event));
    // There is no catch-all case: a new event type fails to compile until it is given a line here.
    return std::visit(
        overloaded{
            [&](const StageEvent& e) { return kind + " " + std::string(stage_text(e.stage)); },
            [&](const RunningEvent& e) {
                return kind + " " + e.public_host + " " + std::to_string(e.tunnel_port) + " " +
                       std::to_string(e.local_port) + " " + e.relay_host;
            },
            [&](const HelloEvent&) { return kind; },
            [&](const ErrorEvent& e) { return kind + " " + e.message; },
            [&](const StoppedEvent&) { return kind; },
            [&](const PeerOpenedEvent& e) { return kind + " " + e.remote + " " + e.seen_as; },
            [&](const PeerClosedEvent& e) {
                return kind + " " + e.remote + " " + e.seen_as + " " + std::string(peer_end_name(e.reason));
            },
            [&](const PeerFiguresEvent& e) { return kind + " " + std::to_string(e.rows.size()); },
            [&](const WarningEvent& e) {
                // A relay warning gives "warning relay <message>" while it holds and "warning
                // relay ended <message>" once over.
                return kind + " " + std::string(trouble_name(e.trouble)) + (e.holds ? " " : " ended ") + e.message;
            },
            [&](const RelayMovedEvent& e) { return kind + " " + e.from + " " + e.to; },
        },
        event);
}

std::optional<EventRecord::Seen> EventRecord::wait_for(const std::function<bool(const StatusEvent&)>& match,
                                                       std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        while (checked_ < seen_.size()) {
            // The cursor moves before the match is tried, so an event is offered to one wait only,
            // whether it matched or was passed over.
            const Seen& s = seen_[checked_++];
            if (match(s.event))
                return s;
        }
        if (auto event = queue_->try_take()) {
            // The time is when the test took the event, which may be well after it was pushed.
            seen_.push_back({std::move(*event), Clock::now()});
            continue;
        }
        // Reached only with the queue empty, so even a zero time-out examines everything already
        // queued.
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

std::optional<EventRecord::Seen> EventRecord::wait_for_line(const std::string& line, std::chrono::milliseconds timeout)
{
    return wait_for([&](const StatusEvent& e) { return line_of(e) == line; }, timeout);
}

std::optional<EventRecord::Seen> EventRecord::wait_for_stopped(std::chrono::milliseconds timeout)
{
    return wait_for([](const StatusEvent& e) { return std::holds_alternative<StoppedEvent>(e); }, timeout);
}

void EventRecord::take_all()
{
    // Leaves the cursor alone: a later wait still examines these events.
    while (auto event = queue_->try_take())
        seen_.push_back({std::move(*event), Clock::now()});
}

std::vector<std::string> EventRecord::lines_without_hello() const
{
    std::vector<std::string> lines;
    // Events still in the queue are not included; wait or call take_all() first.
    for (const auto& s : seen_)
        if (!std::holds_alternative<HelloEvent>(s.event))
            lines.push_back(line_of(s.event));
    return lines;
}

int EventRecord::hello_count() const
{
    int n = 0;
    for (const auto& s : seen_)
        n += std::holds_alternative<HelloEvent>(s.event);
    return n;
}

RunnerUnderTest::RunnerUnderTest(Endpoints endpoints, RunTiming timing, SessionIdleSetting session_idle)
    : queue_(std::make_shared<StatusQueue>()),
      runner_(std::make_unique<TunnelRunner>(queue_, std::move(session_idle), std::move(endpoints), std::move(timing))),
      events_(queue_)
{
}

RunnerUnderTest::~RunnerUnderTest()
{
    // Runs before any member is destroyed, and also after a test has stopped the run itself.
    // Declare the sandbox before the runner so that it outlives this wait.
    runner_->stop();
    // A renewal held by the sandbox may take a few seconds to return.
    EXPECT_TRUE(runner_->wait_for_worker(30.0)) << "the worker did not end";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        // Checked after the condition, which therefore runs at least once. With a quick condition
        // and 50 ms, the tries fall at about 0, 20, 40 and 60 ms.
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace qm::test
