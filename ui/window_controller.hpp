#pragma once

// What the window's controls do: Start, Stop, Copy, the close request, the
// status display and the status pump that turns the runner's events into it.
// The controller keeps the window's state (window_state.hpp), changes it by
// its pure rules and hands each new state to App::render; it never touches
// a widget. Everything runs on the UI thread; the only contact with the
// engine is the window's runner and its status queue.

#include "engine/run/status_events.hpp"
#include "ui/peer_rows.hpp"
#include "ui/window_state.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

#include <string>
#include <vector>

namespace qm {

class App;

class WindowController : public QObject {
    Q_OBJECT
public:
    static constexpr int PUMP_MS = 100;
    static constexpr int COPIED_MS = 900;
    static constexpr int CLOSE_DELAY_MS = 150;

    explicit WindowController(App& app);

    const WindowState& state() const { return state_; }
    const PeerRows& peers() const { return peers_; }

    // kind: "idle", "running", "busy", "error"; anything else shows grey.
    void set_status(const QString& kind, const QString& text = {});
    void update_buttons();
    void copy_text(const QString& text);
    // The open peers named by `remotes`, one line each in the order given,
    // through copy_text.
    void copy_peers(const QStringList& remotes);
    // `token` as typed, `auto_renew` as ticked.
    void on_start(const QString& token, bool auto_renew);
    void on_stop();
    void on_close();
    void tick();

    // The first tick, 100 ms from now.
    void start_pump();

private:
    void handle(const StatusEvent& event);
    // A Start whose settings a run cannot use: each problem on a line of the
    // error dialog, and no run.
    void refuse_start(const std::vector<std::string>& problems);
    void update_traffic();
    void show(WindowState next);
    void show_peers(PeerRows next);

    App& app_;
    WindowState state_;
    PeerRows peers_;
    // Single-shot and re-armed at the end of every tick, so a tick that waits
    // for a dialog holds the next one back instead of piling ticks up.
    QTimer pump_;
};

}  // namespace qm
