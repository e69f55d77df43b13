#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Remote peers. Each real remote's session is a peer; the pseudo remote's
// session (the traffic that carries no remote address) is none, and has no
// peer events. Addresses are texts as shown: "203.0.113.9:27015" for the
// remote as the relay names it, and the address and port the local server
// sees the peer's datagrams come from ("127.84.3.17:41022", "[::1]:41022").

// A peer's datagrams and bytes through its session, each way.
struct PeerTraffic {
    std::uint64_t to_local_datagrams = 0;
    std::uint64_t to_local_bytes = 0;
    std::uint64_t to_relay_datagrams = 0;
    std::uint64_t to_relay_bytes = 0;
    bool operator==(const PeerTraffic&) const = default;
};

// Why a peer's session closed.
enum class PeerEnd { idle, evicted, denied, run_ended };

struct PeerOpenedEvent {
    static constexpr std::string_view kind = "peer_opened";
    std::string remote;
    std::string seen_as;
    bool operator==(const PeerOpenedEvent&) const = default;
};

struct PeerClosedEvent {
    static constexpr std::string_view kind = "peer_closed";
    std::string remote;
    std::string seen_as;
    PeerEnd reason = PeerEnd::run_ended;
    PeerTraffic traffic;
    bool operator==(const PeerClosedEvent&) const = default;
};

// The open peers whose traffic changed since the last such event, with
// their totals so far and when each was last active.
struct PeerFiguresEvent {
    static constexpr std::string_view kind = "peer_figures";
    struct Row {
        std::string remote;
        PeerTraffic traffic;
        std::string last_active;  // local "%H:%M:%S"
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;
    bool operator==(const PeerFiguresEvent&) const = default;
};

// Trouble that does not end the run but leaves the tunnel failing in part:
// the user must see it while it holds, not only when hovering or when the
// tunnel has expired.
enum class Trouble {
    local_server,  // the local server refuses what the tunnel hands it
    renewal,       // the last renewal failed; the tunnel expires unless one succeeds
    local_host,    // the local host's name does not resolve
    relay,         // the relay refuses the HELLOs
    long_token,    // the token is too long for the addressed upstream frame
};

// A warning starts (or its text changes) while `holds`, and ends with one
// event that does not hold. `message` says what is wrong, in full, as shown
// ("Local server 127.0.0.1:53640 is not answering"); `since` is when the
// trouble began, local "%H:%M:%S".
struct WarningEvent {
    static constexpr std::string_view kind = "warning";
    Trouble trouble = Trouble::local_server;
    bool holds = true;
    std::string message;
    std::string since;
    bool operator==(const WarningEvent&) const = default;
};

// The relay lookup, made again on its answer's TTL, gave another address:
// the HELLOs and the traffic toward the relay go there from now on, and the
// sessions stay open. Both are dotted IPv4 texts.
struct RelayMovedEvent {
    static constexpr std::string_view kind = "relay_moved";
    std::string from;
    std::string to;
    bool operator==(const RelayMovedEvent&) const = default;
};

using StatusEvent = std::variant<StageEvent, RunningEvent, HelloEvent, ErrorEvent, StoppedEvent, PeerOpenedEvent,
                                 PeerClosedEvent, PeerFiguresEvent, WarningEvent, RelayMovedEvent>;

// "local_server", "renewal", "local_host", "relay" or "long_token".
std::string_view trouble_name(Trouble trouble);

// "idle", "evicted", "denied" or "run ended".
std::string_view peer_end_name(PeerEnd end);

// "stage", "running", "hello", "error", "stopped", "peer_opened",
// "peer_closed", "peer_figures", "warning" or "relay_moved".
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
