#include "ui/window_controller.hpp"

#include "engine/clock.hpp"
#include "settings/environment.hpp"
#include "text/text.hpp"
#include "ui/dialogs.hpp"
#include "ui/main_window.hpp"
#include "ui/status_dot.hpp"
#include "ui/traffic_text.hpp"
#include "ui/window_texts.hpp"

#include <QApplication>
#include <QLabel>
#include <QCheckBox>
#include <QClipboard>
#include <QCursor>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolTip>

namespace qm {
namespace {

QString from_std(const std::optional<std::string>& text, const QString& fallback = {})
{
    return text ? QString::fromStdString(*text) : fallback;
}

// A port field as an integer: 0 when it is missing, empty or not a number.
int port_field(const StatusEvent& event, std::string_view name)
{
    if (auto n = event.integer(name)) return *n;
    if (auto text = event.text(name)) {
        bool ok = false;
        const int n = QString::fromStdString(*text).trimmed().toInt(&ok);
        return ok ? n : 0;
    }
    return 0;
}

}  // namespace

WindowController::WindowController(App& app) : QObject(nullptr), app_(app)
{
    pump_.setSingleShot(true);
    pump_.setInterval(PUMP_MS);
    connect(&pump_, &QTimer::timeout, this, &WindowController::tick);
}

void WindowController::start_pump() { pump_.start(); }

void WindowController::set_status(const QString& kind, const QString& text)
{
    struct Look {
        QString color;
        QString text;
    };
    const auto or_default = [&text](const QString& fallback) { return text.isEmpty() ? fallback : text; };
    Look look{window_text::DOT_IDLE, or_default(window_text::STAGE_IDLE)};
    if (kind == u"idle")
        look = {window_text::DOT_IDLE, window_text::STAGE_IDLE};
    else if (kind == u"running")
        look = {window_text::DOT_RUNNING, or_default(window_text::STAGE_RUNNING)};
    else if (kind == u"busy")
        look = {window_text::DOT_BUSY, or_default(window_text::STAGE_WORKING)};
    else if (kind == u"error")
        look = {window_text::DOT_ERROR, or_default(window_text::STAGE_ERROR)};
    app_.dot->set(look.color);
    app_.var_stage.set(look.text);
}

void WindowController::update_buttons()
{
    // Read once, so the four controls that follow it always agree.
    const bool running = app_.runner->is_running();
    app_.btn_start->setEnabled(!running);
    app_.btn_stop->setEnabled(running);
    // Disabled rather than read-only: the token cannot change under a run.
    app_.ent_token->setEnabled(!running);
    app_.chk_auto_renew->setEnabled(!running);
    app_.btn_copy_public->setEnabled(!app_.var_public.get().isEmpty());
    app_.btn_copy_ip->setEnabled(!app_.var_public_ip.get().isEmpty());
}

void WindowController::on_start()
{
    const std::string token = trim_unicode(app_.var_token.get().toStdString());
    if (token.empty()) {
        show_error(&app_, window_text::MISSING_TOKEN_TITLE, window_text::MISSING_TOKEN_TEXT);
        return;
    }
    for (TextValue* field : {&app_.var_public, &app_.var_public_ip, &app_.var_public_port,
                             &app_.var_local_port, &app_.var_last_hello})
        field->set(QString());
    set_status(QStringLiteral("busy"), window_text::STAGE_STARTING);
    // The last run's figures go with the details it left behind.
    traffic_ = Traffic::none;
    show_traffic();
    // The worker does not exist yet, so this only disables the emptied Copy
    // buttons; the rest follows the run state at the next tick.
    update_buttons();
    // The variables are read here, at every Start; the run and the tooltip
    // use what was read. A Start the runner ignores (a run is still going)
    // leaves the running one's settings in place.
    RunSettings settings = run_settings_from_environment(app_.endpoints.service_host);
    QString local_host = QString::fromStdString(settings.local_host);
    if (app_.runner->start(token, app_.var_auto_renew.get(), std::move(settings)))
        run_local_host_ = std::move(local_host);
}

void WindowController::on_stop()
{
    if (!app_.runner->is_running()) return;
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
    if (text.isEmpty()) return;
    // Clipboard trouble is not worth a word to the user; Qt reports none.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
    app_.var_stage.set(window_text::STAGE_COPIED);
    // The text is not put back: it says what the run is doing by then.
    QTimer::singleShot(COPIED_MS, this, [this] {
        app_.var_stage.set(app_.runner->is_running() ? window_text::STAGE_RUNNING : window_text::STAGE_IDLE);
    });
}

void WindowController::tick()
{
    // An error dialog runs an event loop of its own, in which the window may
    // be destroyed (the delayed close); then this controller is gone too.
    const QPointer<WindowController> alive(this);
    while (std::optional<StatusEvent> event = app_.status_q->try_take()) {
        handle(*event);
        if (!alive) return;
    }
    show_traffic();
    update_buttons();
    pump_.start();
}

void WindowController::handle(const StatusEvent& event)
{
    if (event.kind == "stage") {
        show_stage(from_std(event.text("stage")));
    } else if (event.kind == "running") {
        show_running(event);
    } else if (event.kind == "hello") {
        app_.var_last_hello.set(from_std(event.text("when")));
    } else if (event.kind == "error") {
        const QString message =
            from_std(event.text("message"), QString::fromUtf8(UNKNOWN_ERROR.data(), UNKNOWN_ERROR.size()));
        set_status(QStringLiteral("error"), window_text::STAGE_ERROR);
        // Modal: the pump goes on only after the user has closed it, and the
        // events that arrive meanwhile wait in the queue.
        show_error(&app_, window_text::TUNNEL_ERROR_TITLE, message);
    } else if (event.kind == "stopped") {
        set_status(QStringLiteral("idle"));
        if (traffic_ == Traffic::live)
            traffic_ = Traffic::last_run;
    }
    // Other kinds are not the window's business.
}

void WindowController::show_stage(const QString& stage)
{
    const QString lower = stage.toLower();
    if (lower.startsWith(u"fetch") || lower.startsWith(u"stop"))
        set_status(QStringLiteral("busy"), stage);
    else if (lower.startsWith(u"run"))
        set_status(QStringLiteral("running"), window_text::STAGE_RUNNING);
    else if (!stage.isEmpty())
        app_.var_stage.set(stage);  // an unknown stage: its text, the dot as it was
}

void WindowController::show_running(const StatusEvent& event)
{
    const QString public_host =
        from_std(event.text("public_host"), QString::fromStdString(app_.endpoints.service_host));
    const QString relay_host = from_std(event.text("relay_host"));
    const int tunnel_port = port_field(event, "tunnel_port");
    const int local_port = port_field(event, "local_port");
    // Joined in one step: a host may hold "%" and a digit ("127%2e0.0.1"),
    // which a second QString::arg() would take for a place marker.
    const QString port_suffix = u':' + QString::number(tunnel_port);
    app_.var_public.set(public_host + port_suffix);
    app_.var_public_ip.set(relay_host + port_suffix);
    app_.var_public_port.set(QString::number(tunnel_port));
    app_.var_local_port.set(QString::number(local_port));
    set_status(QStringLiteral("running"), window_text::STAGE_RUNNING);

    // The run's local service: the host the run was started with (it has no
    // field in the event) and the port the service gave.
    // An IPv6 address in brackets, so that its colons stay apart from the port's.
    const QString& local_host = run_local_host_;
    local_address_ =
        (local_host.contains(u':') ? u'[' + local_host + u']' : local_host) + u':' + QString::number(local_port);
    watch_ = LocalServiceWatch();
    not_answering_since_.clear();
    traffic_ = Traffic::live;
}

void WindowController::show_traffic()
{
    QString tip;
    if (traffic_ == Traffic::live) {
        // A snapshot that never waits for the run's loop.
        const TrafficFigures figures = app_.runner->figures();
        watch_.update(figures, monotonic_now());
        if (!watch_.not_answering())
            not_answering_since_.clear();
        else if (not_answering_since_.isEmpty())
            not_answering_since_ = QString::fromStdString(local_hms());
        tip = traffic_text(figures);
        if (watch_.not_answering())
            tip = not_answering_text(local_address_, not_answering_since_) + u'\n' + tip;
    } else if (traffic_ == Traffic::last_run) {
        tip = last_run_text(app_.runner->figures());
    }
    // Only a changed text goes out, so an open tooltip is not shown anew
    // (and its time-out restarted) on every pass.
    const QString shown = app_.dot->toolTip();
    if (tip == shown)
        return;
    app_.dot->setToolTip(tip);
    app_.lbl_stage->setToolTip(tip);
    // An open tooltip keeps the text it opened with: the one the user is
    // reading gets the new figures in place (an empty text closes it).
    if (QToolTip::isVisible() && QToolTip::text() == shown)
        for (QWidget* widget : {static_cast<QWidget*>(app_.dot), static_cast<QWidget*>(app_.lbl_stage)})
            if (widget->underMouse())
                QToolTip::showText(QCursor::pos(), tip, widget);
}

}  // namespace qm
