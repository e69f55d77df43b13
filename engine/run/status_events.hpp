#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm {

// The stages a run reports, in this order; stage_text gives what is shown.
enum class Stage { fetching, running, stopping };

std::string_view stage_text(Stage stage);

// One struct per kind of status event. `kind` is the event's name where it
// is written out (the command's JSON lines).
struct StageEvent {
    static constexpr std::string_view kind = "stage";
    Stage stage;
    bool operator==(const StageEvent&) const = default;
};

struct RunningEvent {
    static constexpr std::string_view kind = "running";
    std::string public_host;
    int tunnel_port = 0;
    int local_port = 0;
    std::string relay_host;  // the relay lookup's dotted IPv4 text
    bool operator==(const RunningEvent&) const = default;
};

struct HelloEvent {
    static constexpr std::string_view kind = "hello";
    std::string when;  // local "%H:%M:%S"
    bool operator==(const HelloEvent&) const = default;
};

struct ErrorEvent {
    static constexpr std::string_view kind = "error";
    // The error's description; an empty one becomes "Unknown error", so a
    // message is never empty.
    explicit ErrorEvent(std::string description);
    std::string message;
    bool operator==(const ErrorEvent&) const = default;
};

struct StoppedEvent {
    static constexpr std::string_view kind = "stopped";
    bool operator==(const StoppedEvent&) const = default;
};

using StatusEvent = std::variant<StageEvent, RunningEvent, HelloEvent, ErrorEvent, StoppedEvent>;

// "stage", "running", "hello", "error" or "stopped".
std::string_view kind_name(const StatusEvent& event);

// Unbounded FIFO shared by the worker (producer) and the window (consumer).
// Nothing is ever dropped or merged.
class StatusQueue {
public:
    void push(StatusEvent event);
    std::optional<StatusEvent> try_take();

private:
    std::mutex mutex_;
    std::deque<StatusEvent> events_;
};

using StatusQueuePtr = std::shared_ptr<StatusQueue>;

// Where the engine's tasks report to; in the finished program it is the
// runner's _push.
using StatusSink = std::function<void(StatusEvent)>;

}  // namespace qm
