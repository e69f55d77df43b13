#include "ui/window_state.hpp"

#include "engine/task/overloaded.hpp"

#include <algorithm>

namespace qm {

WindowState with_status(WindowState state, QStringView kind, const QString& text)
{
    const auto or_default = [&text](const QString& fallback) { return text.isEmpty() ? fallback : text; };
    if (kind == u"idle") {
        state.dot = window_text::DOT_IDLE;
        state.stage = window_text::STAGE_IDLE;
    } else if (kind == u"running") {
        state.dot = window_text::DOT_RUNNING;
        state.stage = or_default(window_text::STAGE_RUNNING);
    } else if (kind == u"busy") {
        state.dot = window_text::DOT_BUSY;
        state.stage = or_default(window_text::STAGE_WORKING);
    } else if (kind == u"error") {
        state.dot = window_text::DOT_ERROR;
        state.stage = or_default(window_text::STAGE_ERROR);
    } else {
        state.dot = window_text::DOT_IDLE;
        state.stage = or_default(window_text::STAGE_IDLE);
    }
    return state;
}

QString shown_dot(const WindowState& state)
{
    return state.dot == window_text::DOT_RUNNING && !state.warnings.empty() ? window_text::DOT_BUSY : state.dot;
}

namespace {

// One line, whatever the text holds: a control character (a line break
// from the service's message among them) shows as U+FFFD.
QString one_line(QString text)
{
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QChar::ReplacementCharacter;
    return text;
}

WindowState with_warning(WindowState state, const WarningEvent& e)
{
    auto& held = state.warnings;
    const auto it =
        std::find_if(held.begin(), held.end(), [&](const HeldWarning& w) { return w.trouble == e.trouble; });
    if (!e.holds) {
        if (it != held.end())
            held.erase(it);
        return state;
    }
    HeldWarning warning{e.trouble, QString::fromStdString(e.message), QString::fromStdString(e.since)};
    if (it != held.end())
        *it = std::move(warning);  // its text changed: it keeps its place
    else
        held.push_back(std::move(warning));
    return state;
}

}  // namespace

QStringList warning_lines(const WindowState& state)
{
    QStringList lines;
    for (const HeldWarning& w : state.warnings)
        lines << window_text::held_warning(one_line(w.message), one_line(w.since));
    return lines;
}

QStringList notice_lines(const WindowState& state)
{
    QStringList lines = warning_lines(state);
    if (!state.last_error.isEmpty())
        lines << window_text::LAST_ERROR_CAPTION + u' ' + one_line(state.last_error);
    return lines;
}

WindowState with_buttons(WindowState state, bool running)
{
    state.enabled.start = !running;
    state.enabled.stop = running;
    // Disabled rather than read-only: the token cannot change under a run.
    state.enabled.token = !running;
    state.enabled.auto_renew = !running;
    // The Copy flags follow the fields and not the run, so the addresses of a stopped run can
    // still be copied until starting empties them.
    state.enabled.copy_public = !state.public_address.isEmpty();
    state.enabled.copy_ip = !state.public_ip.isEmpty();
    return state;
}

WindowState starting(WindowState state)
{
    for (QString* field :
         {&state.public_address, &state.public_ip, &state.public_port, &state.local_port, &state.last_hello})
        field->clear();
    // The last run's figures go with the details it left behind.
    state.traffic = Traffic::none;
    state.traffic_tip.clear();
    // The last run's trouble goes with it.
    state.warnings.clear();
    state.last_error.clear();
    return with_status(std::move(state), u"busy", window_text::STAGE_STARTING);
}

EventOutcome after_event(WindowState state, const StatusEvent& event, const QString& service_host)
{
    return std::visit(
        overloaded{
            [&](const StageEvent& e) -> EventOutcome {
                switch (e.stage) {
                case Stage::fetching:
                case Stage::stopping:
                    return {
                        with_status(std::move(state), u"busy", window_text::from_engine(stage_text(e.stage))), {}, {}};
                case Stage::running:
                    return {with_status(std::move(state), u"running", window_text::STAGE_RUNNING), {}, {}};
                }
                return {std::move(state), {}, {}};  // not a stage of this program
            },
            [&](const RunningEvent& e) {
                const QString public_host =
                    e.public_host.empty() ? service_host : QString::fromStdString(e.public_host);
                // Joined in one step: a host may hold "%" and a digit
                // ("127%2e0.0.1"), which a second QString::arg() would take for
                // a place marker.
                const QString port_suffix = u':' + QString::number(e.tunnel_port);
                state.public_address = public_host + port_suffix;
                state.public_ip = QString::fromStdString(e.relay_host) + port_suffix;
                state.public_port = QString::number(e.tunnel_port);
                state.local_port = QString::number(e.local_port);
                state.traffic = Traffic::live;
                return EventOutcome{with_status(std::move(state), u"running", window_text::STAGE_RUNNING), std::nullopt,
                                    e.local_port};
            },
            [&](const HelloEvent& e) {
                state.last_hello = QString::fromStdString(e.when);
                return EventOutcome{std::move(state), {}, {}};
            },
            [&](const ErrorEvent& e) {
                state.last_error = QString::fromStdString(e.message);
                return EventOutcome{with_status(std::move(state), u"error", window_text::STAGE_ERROR),
                                    QString::fromStdString(e.message),
                                    {}};
            },
            // The peers part keeps its own rows (peer_rows.hpp), not part of this state.
            [&](const PeerOpenedEvent&) {
                return EventOutcome{std::move(state), {}, {}};
            },
            [&](const PeerClosedEvent&) {
                return EventOutcome{std::move(state), {}, {}};
            },
            [&](const PeerFiguresEvent&) {
                return EventOutcome{std::move(state), {}, {}};
            },
            [&](const WarningEvent& e) {
                return EventOutcome{with_warning(std::move(state), e), {}, {}};
            },
            // The relay's address field follows the relay; the public
            // address by name and the ports stay.
            [&](const RelayMovedEvent& e) {
                if (!state.public_port.isEmpty())
                    state.public_ip = QString::fromStdString(e.to) + u':' + state.public_port;
                return EventOutcome{std::move(state), {}, {}};
            },
            [&](const StoppedEvent&) {
                if (state.traffic == Traffic::live)
                    state.traffic = Traffic::last_run;
                // A warning is about a running tunnel: none holds once it ended.
                state.warnings.clear();
                return EventOutcome{with_status(std::move(state), u"idle"), {}, {}};
            },
        },
        event);
}

}  // namespace qm
