// The window's decisions without the window: what each status event, the
// button rule and Start do to the state that App::render draws.

#include "ui/window_state.hpp"

#include <QTest>

#include <functional>
#include <optional>

using namespace qm;

namespace {

// A state as one line, so that a failed row shows every difference.
QString line(const WindowState& s)
{
    // A letter is upper case when its control is enabled and lower case when not, so live_run's
    // buttons read "sXtaPI": Stop and both Copy buttons on, the other three off.
    const auto flag = [](bool on, char c) { return on ? QChar(c).toUpper() : QChar(c); };
    const EnabledControls& e = s.enabled;
    // The order of the six letters is fixed: the expected strings in
    // buttons_follow_the_run_and_the_fields_data are written in it. The empty QString in front
    // makes each + append to a string.
    const QString enabled = QString() + flag(e.start, 's') + flag(e.stop, 'x') + flag(e.token, 't') +
                            flag(e.auto_renew, 'a') + flag(e.copy_public, 'p') + flag(e.copy_ip, 'i');
    const char* traffic = s.traffic == Traffic::none ? "none" : s.traffic == Traffic::live ? "live" : "last_run";
    // Ten fields, with the enabled letters at index 7 counting from 0;
    // buttons_follow_the_run_and_the_fields cuts them out by that index, so a field added before
    // them means changing it there too. Warnings and the last error are not in the line; they are
    // compared through notice_lines.
    return QStringList{s.dot,        s.stage,       s.public_address,
                       s.public_ip,  s.public_port, s.local_port,
                       s.last_hello, enabled,       QString::fromLatin1(traffic),
                       s.traffic_tip}
        .join(QStringLiteral(" | "));
}

// A run that is up: what the window shows after `running` and a HELLO.
WindowState live_run()
{
    WindowState s;
    s.dot = window_text::DOT_RUNNING;
    s.stage = QStringLiteral("Running");
    s.public_address = QStringLiteral("tunnel.example:30001");
    s.public_ip = QStringLiteral("203.0.113.7:30001");
    s.public_port = QStringLiteral("30001");
    s.local_port = QStringLiteral("53640");
    s.last_hello = QStringLiteral("12:00:00");
    // The same combination that the row "running with details" expects of with_buttons: "sXtaPI".
    s.enabled = {
        .start = false, .stop = true, .token = false, .auto_renew = false, .copy_public = true, .copy_ip = true};
    s.traffic = Traffic::live;
    // Not empty, so that start_clears_the_last_run can see it being cleared and the stopped rows
    // can see it being kept.
    s.traffic_tip = QStringLiteral("Remote → local: 0 datagrams");
    return s;
}

// One row of each_event: a state, the event applied to it, and what must come out. The expected
// state is given as a change to `before`, so whatever the change leaves alone is checked to stay
// as it was.
struct EventCase {
    // The last two arguments default to nullopt, which is itself an expectation: the outcome must
    // then carry no error and no local port.
    EventCase(const char* case_name, WindowState state_before, StatusEvent status_event,
              std::function<void(WindowState&)> expected_change, std::optional<QString> dialog_error = std::nullopt,
              std::optional<int> running_local_port = std::nullopt)
        : name(case_name),
          before(std::move(state_before)),
          event(std::move(status_event)),
          change(std::move(expected_change)),
          error(std::move(dialog_error)),
          local_port(running_local_port)
    {
    }

    const char* name;
    WindowState before;
    StatusEvent event;
    std::function<void(WindowState&)> change;  // from `before` to the expected state
    // The text expected for the dialog. Having none differs from having an empty one: an
    // ErrorEvent with an empty message must still give "Unknown error".
    std::optional<QString> error;
    // Set by the rows with a RunningEvent. Port 0 counts as a value here, distinct from nullopt,
    // as the row without a public host shows.
    std::optional<int> local_port;
};

// Handed to after_event as the fallback host: a RunningEvent with an empty host and port 0 has to
// show "tunnel.test:0".
const QString SERVICE_HOST = QStringLiteral("tunnel.test");

// Builds the whole table anew on each call. each_event_data and each_event both call it and share
// only a row index, so the content and order must come out the same every time.
std::vector<EventCase> event_cases()
{
    // What Start leaves of a live run: yellow dot, empty details, no traffic, but the buttons
    // still as in live_run. That is why the fetching row changes nothing but the stage.
    WindowState starting_up = starting(live_run());
    // Only the stage differs from a live run; the dot is green already, so the row using this
    // state expects just the text to change back.
    WindowState copied = live_run();
    copied.stage = QStringLiteral("Copied!");
    // The figures are already marked as the last run's while dot and stage still say running, so a
    // second StoppedEvent must reset those two and leave the traffic at last_run.
    WindowState ended = live_run();
    ended.traffic = Traffic::last_run;
    return {
        {"fetching: yellow with its text", starting_up, StageEvent{Stage::fetching},
         [](WindowState& s) { s.stage = QStringLiteral("Fetching tunnel..."); }},
        {"running stage: green Running", starting_up, StageEvent{Stage::running},
         [](WindowState& s) {
             // The colours are spelled out here instead of taken from window_text; with the
             // constant on both sides, a changed colour would pass unnoticed.
             s.dot = QStringLiteral("#2ecc71");
             s.stage = QStringLiteral("Running");
         }},
        {"running stage puts Running back after Copied!", copied, StageEvent{Stage::running},
         [](WindowState& s) { s.stage = QStringLiteral("Running"); }},
        {"stopping: yellow with its text", live_run(), StageEvent{Stage::stopping},
         [](WindowState& s) {
             s.dot = QStringLiteral("#f1c40f");
             s.stage = QStringLiteral("Stopping...");
         }},
        {"running: the server details, green, live figures", starting_up,
         RunningEvent{"tunnel.example", 30001, 53640, "203.0.113.7"},
         [](WindowState& s) {
             s.dot = QStringLiteral("#2ecc71");
             s.stage = QStringLiteral("Running");
             s.public_address = QStringLiteral("tunnel.example:30001");
             s.public_ip = QStringLiteral("203.0.113.7:30001");
             s.public_port = QStringLiteral("30001");
             s.local_port = QStringLiteral("53640");
             s.traffic = Traffic::live;
         },
         std::nullopt, 53640},
        {"running without a public host: the service host", starting_up, RunningEvent{"", 0, 0, "198.51.100.1"},
         [](WindowState& s) {
             s.dot = QStringLiteral("#2ecc71");
             s.stage = QStringLiteral("Running");
             s.public_address = QStringLiteral("tunnel.test:0");
             s.public_ip = QStringLiteral("198.51.100.1:0");
             // A zero port is written as "0", not left empty.
             s.public_port = QStringLiteral("0");
             s.local_port = QStringLiteral("0");
             s.traffic = Traffic::live;
         },
         std::nullopt, 0},
        {"hello: only its time", live_run(), HelloEvent{"23:59:58"},
         [](WindowState& s) { s.last_hello = QStringLiteral("23:59:58"); }},
        {"relay moved: its address field shows the new relay, the rest stays", live_run(),
         RelayMovedEvent{"203.0.113.7", "203.0.113.8"},
         [](WindowState& s) { s.public_ip = QStringLiteral("203.0.113.8:30001"); }},
        {"error: red Error and the message for the dialog", live_run(), ErrorEvent{"The tunnel has expired."},
         [](WindowState& s) {
             // Details, buttons and traffic stay as they were; it is the StoppedEvent that turns
             // live figures into the last run's.
             s.dot = QStringLiteral("#e74c3c");
             s.stage = QStringLiteral("Error");
         },
         QStringLiteral("The tunnel has expired.")},
        {"error without description", starting_up, ErrorEvent{""},
         [](WindowState& s) {
             s.dot = QStringLiteral("#e74c3c");
             s.stage = QStringLiteral("Error");
         },
         QStringLiteral("Unknown error")},
        // The details stay until the next Start; the buttons wait for the
        // pump's _update_buttons.
        {"stopped after a live run: grey Idle, the last run's figures", live_run(), StoppedEvent{},
         [](WindowState& s) {
             s.dot = QStringLiteral("#999999");
             s.stage = QStringLiteral("Idle");
             // Only live becomes last_run. From none, as in the next row, it stays none, since a
             // run that never came up has no figures to keep.
             s.traffic = Traffic::last_run;
         }},
        {"stopped before the run was up: no figures", starting_up, StoppedEvent{},
         [](WindowState& s) {
             s.dot = QStringLiteral("#999999");
             s.stage = QStringLiteral("Idle");
         }},
        {"stopped twice keeps the last run's figures", ended, StoppedEvent{},
         [](WindowState& s) {
             s.dot = QStringLiteral("#999999");
             s.stage = QStringLiteral("Idle");
         }},
    };
}

}  // namespace

// Qt Test runs each private slot as a test and, where a slot of the same name ending in _data
// exists, calls that first and then the test once per row. States are plain values, so no test
// leaves anything behind for the next.
class WindowStateTest : public QObject {
    Q_OBJECT

private slots:
    void each_event_data()
    {
        // Just the index travels through the data table; the case itself holds a std::function and
        // is looked up again in each_event.
        QTest::addColumn<int>("row");
        const auto cases = event_cases();
        for (int i = 0; i < static_cast<int>(cases.size()); ++i)
            QTest::newRow(cases[i].name) << i;
    }

    void each_event()
    {
        QFETCH(int, row);
        const EventCase c = event_cases().at(row);
        // A copy, because c.before is still needed unchanged as the input of after_event.
        WindowState expected = c.before;
        c.change(expected);
        const EventOutcome outcome = after_event(c.before, c.event, SERVICE_HOST);
        QCOMPARE(line(outcome.state), line(expected));
        // Compared as optionals, so an error that should not be there fails as surely as a wrong
        // text.
        QCOMPARE(outcome.error, c.error);
        QCOMPARE(outcome.local_port, c.local_port);
    }

    // Start: the five details emptied, yellow "Starting...", no figures;
    // the buttons as they were until _update_buttons.
    void start_clears_the_last_run()
    {
        // Begins from the same live run that starting() gets, so the button letters must come out
        // equal, still "sXtaPI".
        WindowState expected = live_run();
        expected.dot = QStringLiteral("#f1c40f");
        expected.stage = QStringLiteral("Starting...");
        expected.public_address = expected.public_ip = expected.public_port = expected.local_port =
            expected.last_hello = QString();
        expected.traffic = Traffic::none;
        expected.traffic_tip = QString();
        QCOMPARE(line(starting(live_run())), line(expected));
    }

    // Through one run: each warning gets its line under the status row, in
    // the order they started, one per trouble; the dot is yellow while any
    // holds and green again once none does; the run's end takes them away;
    // an error stays until the next Start. A line never breaks, whatever
    // the message holds.
    void warnings_and_the_last_error()
    {
        const QString green = QStringLiteral("#2ecc71");
        const QString yellow = QStringLiteral("#f1c40f");
        const QString grey = QStringLiteral("#999999");
        const QString red = QStringLiteral("#e74c3c");
        // A notice is the event's message followed by its time as "(since ...)". The time is the
        // one the event carries, so a repeated warning with the same time leaves the line as it
        // is.
        const QString local_down = QStringLiteral("Local server 127.0.0.1:53640 is not answering (since 10:41:07)");
        // The steps build on each other: each event meets the state left by the ones before, so
        // moving or removing a step changes what the later ones must expect.
        const struct {
            const char* name;
            StatusEvent event;
            // What shown_dot gives with the warnings taken into account. Red outranks a warning's
            // yellow: the error step expects red while the local host warning is still listed.
            QString dot;
            // Warnings first, the last error after them. The message of a warning that ends is
            // never shown; its line just goes. A line break inside a message appears as U+FFFD.
            QStringList lines;
        } steps[] = {
            {"the local server stops answering",
             WarningEvent{Trouble::local_server, true, "Local server 127.0.0.1:53640 is not answering", "10:41:07"},
             yellow,
             {local_down}},
            {"a renewal fails too",
             WarningEvent{Trouble::renewal, true, "Renewal failed at 10:42:00 (Renew\nfailed.)", "10:42:00"},
             yellow,
             {local_down, QStringLiteral("Renewal failed at 10:42:00 (Renew\uFFFDfailed.) (since 10:42:00)")}},
            {"the local server's reminder changes nothing",
             WarningEvent{Trouble::local_server, true, "Local server 127.0.0.1:53640 is not answering", "10:41:07"},
             yellow,
             {local_down, QStringLiteral("Renewal failed at 10:42:00 (Renew\uFFFDfailed.) (since 10:42:00)")}},
            {"the next renewal fails: its line changes in place",
             WarningEvent{Trouble::renewal, true, "Renewal failed at 10:43:00 (Renew failed.)", "10:42:00"},
             yellow,
             {local_down, QStringLiteral("Renewal failed at 10:43:00 (Renew failed.) (since 10:42:00)")}},
            {"the local server answers again",
             WarningEvent{Trouble::local_server, false, "Local server 127.0.0.1:53640 is answering again", "10:41:07"},
             yellow,
             {QStringLiteral("Renewal failed at 10:43:00 (Renew failed.) (since 10:42:00)")}},
            {"a HELLO leaves them alone",
             HelloEvent{"10:43:30"},
             yellow,
             {QStringLiteral("Renewal failed at 10:43:00 (Renew failed.) (since 10:42:00)")}},
            {"a renewal succeeds",
             WarningEvent{Trouble::renewal, false, "Renewal succeeded at 10:44:00", "10:42:00"},
             green,
             {}},
            {"an unknown end changes nothing", WarningEvent{Trouble::relay, false, "", ""}, green, {}},
            {"the local host stops resolving",
             WarningEvent{Trouble::local_host, true, "Local host game.lan does not resolve: no such name", "10:45:00"},
             yellow,
             {QStringLiteral("Local host game.lan does not resolve: no such name (since 10:45:00)")}},
            {"an error ends the run",
             ErrorEvent{"Could not open the local socket"},
             red,
             {QStringLiteral("Local host game.lan does not resolve: no such name (since 10:45:00)"),
              QStringLiteral("Last error: Could not open the local socket")}},
            {"stopped: the warnings go, the error stays",
             StoppedEvent{},
             grey,
             {QStringLiteral("Last error: Could not open the local socket")}},
        };
        WindowState state = live_run();
        QCOMPARE(shown_dot(state), green);
        QVERIFY(notice_lines(state).isEmpty());
        for (const auto& step : steps) {
            // The checks below sit on the same source lines for every step, so the printed name
            // tells which step a failure belongs to.
            qInfo("%s", step.name);
            // Only the state is carried on; the error and local port of an outcome are covered by
            // each_event.
            state = after_event(state, step.event, SERVICE_HOST).state;
            QCOMPARE(shown_dot(state), step.dot);
            QCOMPARE(notice_lines(state), step.lines);
        }
        // Start: nothing of the last run is said any more.
        QVERIFY(notice_lines(starting(state)).isEmpty());
    }

    // Start, token and Auto Renew are on exactly while no run is up, and Stop is their opposite.
    // Each Copy button depends only on its own field being filled, running or not.
    void buttons_follow_the_run_and_the_fields_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("public_address");
        QTest::addColumn<QString>("public_ip");
        QTest::addColumn<QString>("enabled");  // as line() writes it
        QTest::newRow("idle, no details") << false << ""
                                          << ""
                                          << "SxTApi";
        QTest::newRow("running, no details yet") << true << ""
                                                 << ""
                                                 << "sXtapi";
        QTest::newRow("running with details") << true << "h:1"
                                              << "203.0.113.7:1"
                                              << "sXtaPI";
        QTest::newRow("idle, the last run's details") << false << "h:1"
                                                      << "203.0.113.7:1"
                                                      << "SxTAPI";
        // This row and the next fill one field each, which would show the two Copy buttons being
        // swapped or tied together.
        QTest::newRow("only the address") << false << "h:1"
                                          << ""
                                          << "SxTAPi";
        QTest::newRow("only the IP") << false << ""
                                     << "203.0.113.7:1"
                                     << "SxTApI";
    }

    void buttons_follow_the_run_and_the_fields()
    {
        QFETCH(bool, running);
        QFETCH(QString, public_address);
        QFETCH(QString, public_ip);
        QFETCH(QString, enabled);
        // A default state with just the two address fields set; whether a run is up is an argument
        // of with_buttons, not read from the stage or dot.
        WindowState s;
        s.public_address = public_address;
        s.public_ip = public_ip;
        // Takes field 7 alone, so the other fields of the line play no part in the comparison.
        QCOMPARE(line(with_buttons(s, running)).section(QStringLiteral(" | "), 7, 7), enabled);
    }
};

// Supplies main(). The .moc include after it is needed because the Q_OBJECT class is defined in a
// .cpp file; without it the class's meta-object code would be missing at link time.
QTEST_MAIN(WindowStateTest)
#include "window_state_test.moc"
