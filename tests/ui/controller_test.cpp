// The controller with events pushed into the status queue by hand: the pump,
// the status display, the missing-token check, Copy and closing while idle.
// No run is started here (the sandbox runs are in run_test.cpp).

#include "support.hpp"
#include "ui/main_window.hpp"
#include "ui/status_dot.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace qm;
// QTest keeps data columns as QVariant, and this lets a Stage travel in one. The macro specialises
// a Qt template, so it must stand outside any namespace and before the first use of the column.
Q_DECLARE_METATYPE(qm::Stage)
using test::GREEN;
using test::GREY;
using test::open_window;
using test::RED;
using test::YELLOW;

class ControllerTest : public QObject {
    Q_OBJECT

private slots:
    // QTest calls this once before the first test, so the environment is ready before any window
    // exists.
    void initTestCase() { test::prepare_environment(); }

    void set_status_colours_and_texts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("shown");
        // "idle" drops its text, while an unknown kind further down is just as grey but shows the
        // text it was given.
        QTest::newRow("idle ignores the text") << "idle" << "ignored" << GREY << "Idle";
        QTest::newRow("running, no text") << "running" << "" << GREEN << "Running";
        QTest::newRow("running, own text") << "running" << "Up" << GREEN << "Up";
        QTest::newRow("busy, no text") << "busy" << "" << YELLOW << "Working...";
        QTest::newRow("busy, own text") << "busy" << "Starting..." << YELLOW << "Starting...";
        QTest::newRow("error, no text") << "error" << "" << RED << "Error";
        QTest::newRow("error, own text") << "error" << "Bad" << RED << "Bad";
        QTest::newRow("unknown kind, no text") << "other" << "" << GREY << "Idle";
        QTest::newRow("unknown kind, own text") << "other" << "Text" << GREY << "Text";
    }

    void set_status_colours_and_texts()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QColor, color);
        QFETCH(QString, shown);
        const auto w = open_window();
        const test::Controls c(*w);
        // Called directly, not through the queue, so the results can be compared without waiting.
        w->set_status(kind, text);
        QCOMPARE(c.dot->color(), color);
        QCOMPARE(c.lbl_stage->text(), shown);
    }

    // Nothing, typed blanks, and pasted Unicode blanks (ideographic and
    // no-break space), which QTest cannot type.
    void blank_token_starts_nothing_data()
    {
        // Two columns because the text arrives by two routes: key events for `typed`, a direct
        // insert for `pasted`. The last row leaves three characters in the field, all of them
        // blank.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("pasted");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("typed spaces") << QStringLiteral("   ") << QString();
        QTest::newRow("typed and pasted Unicode blanks") << QStringLiteral(" ") << QStringLiteral("\u3000\u00a0");
    }

    void blank_token_starts_nothing()
    {
        QFETCH(QString, typed);
        QFETCH(QString, pasted);
        const auto w = open_window();
        const test::Controls c(*w);
        // Ensures the field holds only what the row puts there.
        c.ent_token->clear();
        QTest::keyClicks(c.ent_token, typed);
        c.ent_token->insert(pasted);
        {
            // Must exist before the click: the message box is answered while the click is still
            // being handled, so `seen()` can be read right after it.
            test::DialogAnswerer ok(QMessageBox::Ok);
            QTest::mouseClick(c.btn_start, Qt::LeftButton);
            // A failed QCOMPARE leaves the test, which keeps the `[0]` reads below within range.
            QCOMPARE(ok.seen().size(), 1);
            QCOMPARE(ok.seen()[0].title, QStringLiteral("Missing token"));
            QCOMPARE(ok.seen()[0].text, QStringLiteral("Paste your tunnel token first."));
        }
        // Nothing else changed, and no run ever reports anything.
        QTest::qWait(500);
        QVERIFY(!w->runner->is_running());
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Idle"));
        QCOMPARE(c.dot->color(), GREY);
        QVERIFY(c.btn_start->isEnabled());
        QVERIFY(!c.btn_stop->isEnabled());
        // The pump may already have taken a stray event, which the label and dot checks above
        // would show; this one catches an event still queued.
        QVERIFY(!w->status_q->try_take().has_value());
    }

    // Each stage from the idle window: its text and the dot's colour.
    void pump_shows_each_stage_data()
    {
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QColor>("color");
        QTest::newRow("fetching") << Stage::fetching << "Fetching tunnel..." << YELLOW;
        QTest::newRow("running") << Stage::running << "Running" << GREEN;
        QTest::newRow("stopping") << Stage::stopping << "Stopping..." << YELLOW;
    }

    void pump_shows_each_stage()
    {
        QFETCH(Stage, stage);
        QFETCH(QString, shown);
        QFETCH(QColor, color);
        const auto w = open_window();
        const test::Controls c(*w);
        // The push only queues the event. The label changes once the event loop runs the pump,
        // hence the QTRY check.
        w->status_q->push(StageEvent{stage});
        QTRY_COMPARE(c.lbl_stage->text(), shown);
        QCOMPARE(c.dot->color(), color);
    }

    // One window takes all the events in turn, so each QTRY check waits for a text that differs
    // from the one shown before. Waiting for a text already on display would pass before the pump
    // had taken the event.
    void pump_shows_each_event()
    {
        const auto w = open_window();
        const test::Controls c(*w);
        // Taking a StatusEvent by value lets each kind of event convert to it at the call.
        const auto push = [&w](StatusEvent e) { w->status_q->push(std::move(e)); };

        push(StageEvent{Stage::fetching});
        QTRY_COMPARE(c.lbl_stage->text(), QStringLiteral("Fetching tunnel..."));
        QCOMPARE(c.dot->color(), YELLOW);

        // The first port, 30001, goes with both the host and the IP address; the second, 53640,
        // appears only as the local port.
        push(RunningEvent{"tunnel.example", 30001, 53640, "203.0.113.7"});
        QTRY_COMPARE(c.ent_public->text(), QStringLiteral("tunnel.example:30001"));
        QCOMPARE(c.ent_public_ip->text(), QStringLiteral("203.0.113.7:30001"));
        QCOMPARE(c.lbl_public_port->text(), QStringLiteral("30001"));
        QCOMPARE(c.lbl_local_port->text(), QStringLiteral("53640"));
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Running"));
        QCOMPARE(c.dot->color(), GREEN);
        QVERIFY(c.btn_copy_public->isEnabled() && c.btn_copy_ip->isEnabled());

        push(HelloEvent{"12:34:56"});
        QTRY_COMPARE(c.lbl_last_hello->text(), QStringLiteral("12:34:56"));

        // Empty fields: the service host, port 0, empty texts.
        push(RunningEvent{"", 0, 0, "198.51.100.1"});
        QTRY_COMPARE(c.ent_public->text(), QStringLiteral("tunnel.test:0"));
        QCOMPARE(c.ent_public_ip->text(), QStringLiteral("198.51.100.1:0"));
        QCOMPARE(c.lbl_local_port->text(), QStringLiteral("0"));
        push(HelloEvent{""});
        // An empty time replaces the old one, so the label goes from "12:34:56" to blank.
        QTRY_COMPARE(c.lbl_last_hello->text(), QString());

        push(StoppedEvent{});
        QTRY_COMPARE(c.lbl_stage->text(), QStringLiteral("Idle"));
        QCOMPARE(c.dot->color(), GREY);
        // The last run's values stay until the next Start.
        QCOMPARE(c.ent_public_ip->text(), QStringLiteral("198.51.100.1:0"));
        QVERIFY(c.btn_copy_ip->isEnabled());
    }

    // All four events are queued at once, so the order of what follows comes from the pump alone.
    // The first error sets the status and opens its dialog; the HELLO is applied only after that
    // closes, then the second error opens its own dialog, and the stop comes last.
    void error_dialog_pauses_the_pump()
    {
        const auto w = open_window();
        const test::Controls c(*w);
        QStringList during;  // stage, dot and last HELLO while each dialog is up
        // The callback runs while a dialog is still open, so `during` gets one entry for each
        // dialog.
        test::DialogAnswerer ok(QMessageBox::Ok, [&] {
            // Let a few pump periods pass while the dialog is up.
            QTest::qWait(350);
            during << c.lbl_stage->text() + " " + c.dot->color().name() + " [" + c.lbl_last_hello->text() + "]";
        });
        w->status_q->push(ErrorEvent{"The tunnel has expired."});
        w->status_q->push(HelloEvent{"01:02:03"});  // waits behind the dialog
        // An error without text still opens a dialog, with "Unknown error" in it.
        w->status_q->push(ErrorEvent{""});
        w->status_q->push(StoppedEvent{});

        QTRY_COMPARE(ok.seen().size(), 2);
        QCOMPARE(ok.seen()[0].title, QStringLiteral("Tunnel error"));
        QCOMPARE(ok.seen()[0].text, QStringLiteral("The tunnel has expired."));
        QCOMPARE(ok.seen()[1].text, QStringLiteral("Unknown error"));
        // The HELLO behind the first error waited for its dialog to close.
        QCOMPARE(during, (QStringList{"Error #e74c3c []", "Error #e74c3c [01:02:03]"}));
        // The stop was queued last, so "Idle" means the events before it have been handled.
        QTRY_COMPARE(c.lbl_stage->text(), QStringLiteral("Idle"));
        QCOMPARE(c.dot->color(), GREY);
        QCOMPARE(c.lbl_last_hello->text(), QStringLiteral("01:02:03"));
    }

    void copy_returns_to_idle_without_a_run()
    {
        const auto w = open_window();
        const test::Controls c(*w);
        // The running event fills the address to copy, and the stop brings the window back to idle
        // while keeping that address.
        w->status_q->push(RunningEvent{"tunnel.example", 30001, 53640, "203.0.113.7"});
        w->status_q->push(StoppedEvent{});
        QTRY_COMPARE(c.lbl_stage->text(), QStringLiteral("Idle"));
        QTRY_VERIFY(c.btn_copy_ip->isEnabled());

        QSignalSpy clipboard_changed(QGuiApplication::clipboard(), &QClipboard::dataChanged);
        QElapsedTimer clock;
        // Started before the click, so the measured time covers the whole life of "Copied!": at
        // least 850 ms, and the wait below gives up after 5000 ms.
        clock.start();
        QTest::mouseClick(c.btn_copy_ip, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("203.0.113.7:30001"));
        QVERIFY(clipboard_changed.count() >= 1);
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Copied!"));
        QCOMPARE(c.dot->color(), GREY);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), 5000);
        QVERIFY2(clock.elapsed() >= 850, qPrintable(QString::number(clock.elapsed())));

        // An empty field copies nothing.
        w->copy_text(QString());
        // Read at once, because a real copy shows "Copied!" as soon as the click returns.
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Idle"));
    }

    // A host from a base URL such as http://127%2e0.0.1:8787 holds "%" and a
    // digit: shown and copied exactly as it is, with the port after it.
    void hosts_with_percent_signs_show_as_they_are()
    {
        const auto w = open_window();
        const test::Controls c(*w);
        // Chained QString::arg calls would break these hosts. With "%1:%2", inserting
        // "127%2e0.0.1" and then 30001 would give "12730001e0.0.1:30001", because the second call
        // also replaces the "%2" inside the host.
        w->status_q->push(RunningEvent{"127%2e0.0.1", 30001, 53640, "%1%2"});
        QTRY_COMPARE(c.ent_public->text(), QStringLiteral("127%2e0.0.1:30001"));
        QCOMPARE(c.ent_public_ip->text(), QStringLiteral("%1%2:30001"));
        QTest::mouseClick(c.btn_copy_public, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("127%2e0.0.1:30001"));
    }

    // The relay moved while the run goes on: the IP field shows (and Copy
    // copies) its new address; the public address by name stays.
    void a_moved_relay_shows_in_the_ip_field()
    {
        const auto w = open_window();
        const test::Controls c(*w);
        w->status_q->push(RunningEvent{"tunnel.example", 30001, 53640, "203.0.113.7"});
        w->status_q->push(RelayMovedEvent{"203.0.113.7", "203.0.113.8"});
        QTRY_COMPARE(c.ent_public_ip->text(), QStringLiteral("203.0.113.8:30001"));
        QCOMPARE(c.ent_public->text(), QStringLiteral("tunnel.example:30001"));
        QTest::mouseClick(c.btn_copy_ip, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("203.0.113.8:30001"));
    }

    void close_while_idle_closes_at_once()
    {
        // The window deletes itself after closing; QPointer then becomes null, where a plain
        // pointer would dangle.
        QPointer<App> w = new App(test::unreachable_endpoints());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // A question, if one appeared, would be answered "No" and counted, so the zero below shows
        // that none was asked.
        test::DialogAnswerer no(QMessageBox::No);
        w->close();
        // Waits because the deletion may need another turn of the event loop after `close()`
        // returns.
        QTRY_VERIFY(w.isNull());
        QCOMPARE(no.seen().size(), 0);
    }
};

QTEST_MAIN(ControllerTest)
#include "controller_test.moc"
