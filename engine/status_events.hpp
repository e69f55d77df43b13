#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm {

// One status event: a kind and the fields that belong to it.
//   stage   {stage}
//   running {public_host, tunnel_port, local_port, relay_host}
//   hello   {when}
//   error   {message}
//   stopped {}
using StatusField = std::variant<std::string, int>;

struct StatusEvent {
    std::string kind;
    std::map<std::string, StatusField, std::less<>> fields;

    // The field as text or as an integer; empty when it is missing or of the
    // other kind.
    std::optional<std::string> text(std::string_view name) const;
    std::optional<int> integer(std::string_view name) const;

    bool operator==(const StatusEvent&) const = default;
};

inline constexpr std::string_view STAGE_FETCHING = "Fetching tunnel...";
inline constexpr std::string_view STAGE_RUNNING = "Running";
inline constexpr std::string_view STAGE_STOPPING = "Stopping...";
inline constexpr std::string_view UNKNOWN_ERROR = "Unknown error";

StatusEvent stage_event(std::string_view stage);
StatusEvent running_event(std::string public_host, int tunnel_port, int local_port,
                          std::string relay_host);
StatusEvent hello_event(std::string when);
StatusEvent error_event(std::string message);  // empty message -> "Unknown error"
StatusEvent stopped_event();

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
