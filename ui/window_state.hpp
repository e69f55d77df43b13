#pragma once

// What the window shows, as one value, and the rules that change it. The
// controller decides with these pure functions; App::render draws the
// result. Nothing here touches a widget, the runner or the clock.

#include "engine/run/status_events.hpp"
#include "ui/window_texts.hpp"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

namespace qm {

// Which figures the tooltip of the dot and the stage text shows.
enum class Traffic {
    none,      // before the first run, and from Start until `running`
    live,      // from `running` to `stopped`: the current figures
    last_run,  // after `stopped`: the ended run's figures, until the next Start
};

// The controls that can be disabled, as _update_buttons last set them.
struct EnabledControls {
    bool start = true;
    bool stop = false;
    bool token = true;
    bool auto_renew = true;
    bool copy_public = false;
    bool copy_ip = false;
    bool operator==(const EnabledControls&) const = default;
};

// A warning of the run that holds: what is wrong, since when (local time).
struct HeldWarning {
    Trouble trouble = Trouble::local_server;
    QString message;
    QString since;
    bool operator==(const HeldWarning&) const = default;
};

struct WindowState {
    QString dot = window_text::DOT_IDLE;  // "#rrggbb"
    QString stage = window_text::STAGE_IDLE;
    QString public_address;  // "Server address:"
    QString public_ip;       // "Server IP + port:"
    QString public_port;
    QString local_port;
    QString last_hello;
    EnabledControls enabled;
    Traffic traffic = Traffic::none;
    QString traffic_tip;  // empty: no tooltip
    // The run's warnings that hold, in the order they started; one per
    // trouble. They go with the run (`stopped`) and at Start.
    std::vector<HeldWarning> warnings;
    // The last failure's message, kept after its dialog until the next Start.
    QString last_error;
    bool operator==(const WindowState&) const = default;
};

// The dot as drawn: yellow rather than green while a warning holds.
QString shown_dot(const WindowState& state);

// Each warning that holds, as one line:
// "Local server 127.0.0.1:53640 is not answering (since 10:41:07)". Texts
// from elsewhere have their control characters replaced, so that each
// stays one line.
QStringList warning_lines(const WindowState& state);

// The lines under the status row, top to bottom: the warnings, then the
// last error, "Last error: ...".
QStringList notice_lines(const WindowState& state);

// The status display: kind "idle", "running", "busy" or "error" (any other
// shows grey) with its text, or the kind's own text when it is empty.
WindowState with_status(WindowState state, QStringView kind, const QString& text = {});

// Start, Stop, the token entry and Auto Renew follow `running`; each Copy
// button is enabled while its field holds a text.
WindowState with_buttons(WindowState state, bool running);

// Start pressed with a token: the details of the last run go, and the
// window shows the start-up.
WindowState starting(WindowState state);

// What one status event does.
struct EventOutcome {
    WindowState state;
    // A failure to show in the "Tunnel error" dialog once the state is drawn.
    std::optional<QString> error;
    // A `running` event: the local port of the run's local service.
    std::optional<int> local_port;
};

// `service_host` stands in for a `running` event's empty public host.
EventOutcome after_event(WindowState state, const StatusEvent& event, const QString& service_host);

}  // namespace qm
