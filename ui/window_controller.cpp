#include "ui/window_controller.hpp"

#include "service/url_check.hpp"
#include "settings/environment.hpp"
#include "settings/setting_checks.hpp"
#include "text/text.hpp"
#include "ui/dialogs.hpp"
#include "ui/main_window.hpp"
#include "ui/traffic_text.hpp"
#include "ui/window_texts.hpp"

#include <QApplication>
#include <QClipboard>
#include <QPointer>

namespace qm {

WindowController::WindowController(App& app) : QObject(nullptr), app_(app)
{
    pump_.setSingleShot(true);
    pump_.setInterval(PUMP_MS);
    connect(&pump_, &QTimer::timeout, this, &WindowController::tick);
}

void WindowController::start_pump()
{
    pump_.start();
}

void WindowController::show(WindowState next)
{
    state_ = std::move(next);
    app_.render(state_);
}

void WindowController::show_peers(PeerRows next)
{
    if (next == peers_)
        return;
    peers_ = std::move(next);
    app_.render_peers(peers_);
}

void WindowController::set_status(const QString& kind, const QString& text)
{
    show(with_status(state_, kind, text));
}

void WindowController::update_buttons()
{
    // Read once, so the four controls that follow it always agree.
    show(with_buttons(state_, app_.runner->is_running()));
}

void WindowController::on_start(const QString& typed_token, bool auto_renew)
{
    const std::string token = trim_unicode(typed_token.toStdString());
    if (token.empty()) {
        show_error(&app_, window_text::MISSING_TOKEN_TITLE, window_text::MISSING_TOKEN_TEXT);
        return;
    }
    show(starting(state_));
    // The last run's peers are gone with its sessions.
    show_peers({});
    // The worker does not exist yet, so this only disables the emptied Copy
    // buttons; the rest follows the run state at the next tick.
    update_buttons();
    // The variables are read here, at every Start; the run uses what was
    // read. A Start the runner ignores (a run is still going) leaves the
    // running one's settings in place.
    RunSettings settings = run_settings_from_environment(app_.endpoints.service_host);
    // Settings a run cannot use start no run: the Start says so at once.
    if (!app_.runner->is_running()) {
        const std::vector<std::string> problems = setting_problems(settings, app_.session_idle, service_url_parses);
        if (!problems.empty()) {
            refuse_start(problems);
            return;
        }
    }
    app_.runner->start(token, auto_renew, std::move(settings));
}

void WindowController::refuse_start(const std::vector<std::string>& problems)
{
    std::string text;
    for (const std::string& problem : problems)
        text += (text.empty() ? "" : "\n") + problem;
    // What a run that failed at once would show, without a run: the error
    // and its dialog, then the idle window.
    const QPointer<WindowController> alive(this);
    handle(ErrorEvent{text});
    if (!alive)
        return;
    handle(StoppedEvent{});
    update_buttons();
}

void WindowController::on_stop()
{
    if (!app_.runner->is_running())
        return;
    set_status(QStringLiteral("busy"), window_text::STAGE_STOPPING);
    app_.runner->stop();
    update_buttons();
}

void WindowController::on_close()
{
    if (!app_.runner->is_running()) {
        app_.destroy_window();
        return;
    }
    // A stopping run still counts as running, so this asks then too.
    if (!ask_yes_no(&app_, window_text::QUIT_TITLE, window_text::QUIT_QUESTION))
        return;
    app_.runner->stop();
    // Not waiting for the run: the worker never keeps the program alive.
    QTimer::singleShot(CLOSE_DELAY_MS, this, [this] { app_.destroy_window(); });
}

void WindowController::copy_text(const QString& text)
{
    if (text.isEmpty())
        return;
    // Clipboard trouble is not worth a word to the user; Qt reports none.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
    WindowState copied = state_;
    copied.stage = window_text::STAGE_COPIED;
    show(std::move(copied));
    // The text is not put back: it says what the run is doing by then.
    QTimer::singleShot(COPIED_MS, this, [this] {
        WindowState after = state_;
        after.stage = app_.runner->is_running() ? window_text::STAGE_RUNNING : window_text::STAGE_IDLE;
        show(std::move(after));
    });
}

void WindowController::copy_peers(const QStringList& remotes)
{
    QStringList lines;
    for (const QString& remote : remotes)
        for (const PeerRow& row : peers_)
            if (row.remote == remote)
                lines << peer_text(row);
    copy_text(lines.join(u'\n'));
}

void WindowController::tick()
{
    // An error dialog runs an event loop of its own, in which the window may
    // be destroyed (the delayed close); then this controller is gone too.
    const QPointer<WindowController> alive(this);
    while (std::optional<StatusEvent> event = app_.status_q->try_take()) {
        handle(*event);
        if (!alive)
            return;
    }
    update_traffic();
    update_buttons();
    pump_.start();
}

void WindowController::handle(const StatusEvent& event)
{
    EventOutcome outcome = after_event(state_, event, QString::fromStdString(app_.endpoints.service_host));
    show(std::move(outcome.state));
    show_peers(after_peer_event(peers_, event));
    // Modal: the pump goes on only after the user has closed it, and the
    // events that arrive meanwhile wait in the queue.
    if (outcome.error)
        show_error(&app_, window_text::TUNNEL_ERROR_TITLE, *outcome.error);
}

void WindowController::update_traffic()
{
    QString tip;
    if (state_.traffic == Traffic::live) {
        // A snapshot that never waits for the run's loop. The run's
        // warnings come first, as under the status row.
        QStringList lines = warning_lines(state_);
        lines << traffic_text(app_.runner->figures());
        tip = lines.join(u'\n');
    } else if (state_.traffic == Traffic::last_run) {
        tip = last_run_text(app_.runner->figures());
    }
    WindowState next = state_;
    next.traffic_tip = tip;
    show(std::move(next));
}

}  // namespace qm
