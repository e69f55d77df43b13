#pragma once

// What the window's controls do: Start, Stop, Copy, the close request, the
// status display and the status pump that turns the runner's events into it.
// Everything runs on the UI thread; the only contact with the engine is the
// window's runner and its status queue.

#include "engine/local_service_watch.hpp"
#include "engine/status_events.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

namespace qm {

class App;

class WindowController : public QObject {
    Q_OBJECT
public:
    static constexpr int PUMP_MS = 100;
    static constexpr int COPIED_MS = 900;
    static constexpr int CLOSE_DELAY_MS = 150;

    explicit WindowController(App& app);

    // kind: "idle", "running", "busy", "error"; anything else shows grey.
    void set_status(const QString& kind, const QString& text = {});
    void update_buttons();
    void copy_text(const QString& text);
    void on_start();
    void on_stop();
    void on_close();
    void tick();

    // The first tick, 100 ms from now.
    void start_pump();

private:
    void handle(const StatusEvent& event);
    void show_stage(const QString& stage);
    void show_running(const StatusEvent& event);
    void show_traffic();

    enum class Traffic {
        none,      // before the first run, and from Start until `running`
        live,      // from `running` to `stopped`: the current figures
        last_run,  // after `stopped`: the ended run's figures, until the next Start
    };

    App& app_;
    // Single-shot and re-armed at the end of every tick, so a tick that waits
    // for a dialog holds the next one back instead of piling ticks up.
    QTimer pump_;

    // The traffic tooltip of the dot and the stage text.
    Traffic traffic_ = Traffic::none;
    QString run_local_host_;  // QM_LOCAL_HOST as read at the Start of the current or last run
    QString local_address_;   // "host:port" of the local service, from `running`
    LocalServiceWatch watch_;
    QString not_answering_since_;  // local time when the refusals started
};

}  // namespace qm
