#include "ui/window_state.hpp"

#include "engine/task/overloaded.hpp"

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

WindowState with_buttons(WindowState state, bool running)
{
    state.enabled.start = !running;
    state.enabled.stop = running;
    // Disabled rather than read-only: the token cannot change under a run.
    state.enabled.token = !running;
    state.enabled.auto_renew = !running;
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
            [&](const WarningEvent&) {
                return EventOutcome{std::move(state), {}, {}};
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
                return EventOutcome{with_status(std::move(state), u"idle"), {}, {}};
            },
        },
        event);
}

}  // namespace qm
