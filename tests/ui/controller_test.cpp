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
using test::GREEN;
using test::GREY;
using test::open_window;
using test::RED;
using test::YELLOW;

class ControllerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::prepare_environment(); }

    void set_status_colours_and_texts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("shown");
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
        w->set_status(kind, text);
        QCOMPARE(w->dot->color(), color);
        QCOMPARE(w->var_stage.get(), shown);
    }

    // Nothing, typed blanks, and pasted Unicode blanks (ideographic and
    // no-break space), which QTest cannot type.
    void blank_token_starts_nothing_data()
    {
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
        w->ent_token->clear();
        QTest::keyClicks(w->ent_token, typed);
        w->ent_token->insert(pasted);
        {
            test::DialogAnswerer ok(QMessageBox::Ok);
            QTest::mouseClick(w->btn_start, Qt::LeftButton);
            QCOMPARE(ok.seen().size(), 1);
            QCOMPARE(ok.seen()[0].title, QStringLiteral("Missing token"));
            QCOMPARE(ok.seen()[0].text, QStringLiteral("Paste your tunnel token first."));
        }
        // Nothing else changed, and no run ever reports anything.
        QTest::qWait(500);
        QVERIFY(!w->runner->is_running());
        QCOMPARE(w->var_stage.get(), QStringLiteral("Idle"));
        QCOMPARE(w->dot->color(), GREY);
        QVERIFY(w->btn_start->isEnabled());
        QVERIFY(!w->btn_stop->isEnabled());
        QVERIFY(!w->status_q->try_take().has_value());
    }

    void pump_shows_each_event()
    {
        const auto w = open_window();
        const auto push = [&w](StatusEvent e) { w->status_q->push(std::move(e)); };

        push(stage_event("Fetching tunnel..."));
        QTRY_COMPARE(w->var_stage.get(), QStringLiteral("Fetching tunnel..."));
        QCOMPARE(w->dot->color(), YELLOW);

        push(running_event("tunnel.example", 30001, 53640, "203.0.113.7"));
        QTRY_COMPARE(w->var_public.get(), QStringLiteral("tunnel.example:30001"));
        QCOMPARE(w->ent_public->text(), QStringLiteral("tunnel.example:30001"));
        QCOMPARE(w->var_public_ip.get(), QStringLiteral("203.0.113.7:30001"));
        QCOMPARE(w->ent_public_ip->text(), QStringLiteral("203.0.113.7:30001"));
        QCOMPARE(w->var_public_port.get(), QStringLiteral("30001"));
        QCOMPARE(w->var_local_port.get(), QStringLiteral("53640"));
        QCOMPARE(w->var_stage.get(), QStringLiteral("Running"));
        QCOMPARE(w->dot->color(), GREEN);
        QVERIFY(w->btn_copy_public->isEnabled() && w->btn_copy_ip->isEnabled());

        push(hello_event("12:34:56"));
        QTRY_COMPARE(w->var_last_hello.get(), QStringLiteral("12:34:56"));

        // A stage with no known prefix: its text as is, the dot untouched;
        // an empty one changes nothing.
        push(stage_event("Rerouting via mars"));
        QTRY_COMPARE(w->var_stage.get(), QStringLiteral("Rerouting via mars"));
        QCOMPARE(w->dot->color(), GREEN);
        push(stage_event(""));
        push(StatusEvent{"stage", {}});
        push(StatusEvent{"mystery", {{"stage", std::string("Stopping...")}}});  // ignored kind
        QTest::qWait(300);
        QCOMPARE(w->var_stage.get(), QStringLiteral("Rerouting via mars"));
        QCOMPARE(w->dot->color(), GREEN);

        // Prefixes are compared in lower case.
        push(stage_event("STOPPING soon"));
        QTRY_COMPARE(w->var_stage.get(), QStringLiteral("STOPPING soon"));
        QCOMPARE(w->dot->color(), YELLOW);
        push(stage_event("running late"));
        QTRY_COMPARE(w->var_stage.get(), QStringLiteral("Running"));
        QCOMPARE(w->dot->color(), GREEN);

        // Missing fields: the service host, port 0, empty texts.
        push(StatusEvent{"running", {{"relay_host", std::string("198.51.100.1")}}});
        QTRY_COMPARE(w->var_public.get(), QStringLiteral("tunnel.test:0"));
        QCOMPARE(w->var_public_ip.get(), QStringLiteral("198.51.100.1:0"));
        QCOMPARE(w->var_local_port.get(), QStringLiteral("0"));
        push(StatusEvent{"hello", {}});
        QTRY_COMPARE(w->var_last_hello.get(), QString());

        push(stopped_event());
        QTRY_COMPARE(w->var_stage.get(), QStringLiteral("Idle"));
        QCOMPARE(w->dot->color(), GREY);
        // The last run's values stay until the next Start.
        QCOMPARE(w->var_public_ip.get(), QStringLiteral("198.51.100.1:0"));
        QVERIFY(w->btn_copy_ip->isEnabled());
    }

    void error_dialog_pauses_the_pump()
    {
        const auto w = open_window();
        QStringList during;  // stage, dot and last HELLO while each dialog is up
        test::DialogAnswerer ok(QMessageBox::Ok, [&] {
            // Let a few pump periods pass while the dialog is up.
            QTest::qWait(350);
            during << w->var_stage.get() + " " + w->dot->color().name() + " [" + w->var_last_hello.get() + "]";
        });
        w->status_q->push(error_event("The tunnel has expired."));
        w->status_q->push(hello_event("01:02:03"));  // waits behind the dialog
        w->status_q->push(StatusEvent{"error", {}});
        w->status_q->push(stopped_event());

        QTRY_COMPARE(ok.seen().size(), 2);
        QCOMPARE(ok.seen()[0].title, QStringLiteral("Tunnel error"));
        QCOMPARE(ok.seen()[0].text, QStringLiteral("The tunnel has expired."));
        QCOMPARE(ok.seen()[1].text, QStringLiteral("Unknown error"));
        // The HELLO behind the first error waited for its dialog to close.
        QCOMPARE(during, (QStringList{"Error #e74c3c []", "Error #e74c3c [01:02:03]"}));
        QTRY_COMPARE(w->var_stage.get(), QStringLiteral("Idle"));
        QCOMPARE(w->dot->color(), GREY);
        QCOMPARE(w->var_last_hello.get(), QStringLiteral("01:02:03"));
    }

    void copy_returns_to_idle_without_a_run()
    {
        const auto w = open_window();
        w->status_q->push(running_event("tunnel.example", 30001, 53640, "203.0.113.7"));
        w->status_q->push(stopped_event());
        QTRY_COMPARE(w->var_stage.get(), QStringLiteral("Idle"));
        QTRY_VERIFY(w->btn_copy_ip->isEnabled());

        QSignalSpy clipboard_changed(QGuiApplication::clipboard(), &QClipboard::dataChanged);
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(w->btn_copy_ip, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("203.0.113.7:30001"));
        QVERIFY(clipboard_changed.count() >= 1);
        QCOMPARE(w->var_stage.get(), QStringLiteral("Copied!"));
        QCOMPARE(w->dot->color(), GREY);
        QTRY_COMPARE_WITH_TIMEOUT(w->var_stage.get(), QStringLiteral("Idle"), 5000);
        QVERIFY2(clock.elapsed() >= 850, qPrintable(QString::number(clock.elapsed())));

        // An empty field copies nothing.
        w->copy_text(QString());
        QCOMPARE(w->var_stage.get(), QStringLiteral("Idle"));
    }

    // A host from a base URL such as http://127%2e0.0.1:8787 holds "%" and a
    // digit: shown and copied exactly as it is, with the port after it.
    void hosts_with_percent_signs_show_as_they_are()
    {
        const auto w = open_window();
        w->status_q->push(running_event("127%2e0.0.1", 30001, 53640, "%1%2"));
        QTRY_COMPARE(w->var_public.get(), QStringLiteral("127%2e0.0.1:30001"));
        QCOMPARE(w->var_public_ip.get(), QStringLiteral("%1%2:30001"));
        QTest::mouseClick(w->btn_copy_public, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("127%2e0.0.1:30001"));
    }

    void close_while_idle_closes_at_once()
    {
        QPointer<App> w = new App(test::unreachable_endpoints());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        test::DialogAnswerer no(QMessageBox::No);
        w->close();
        QTRY_VERIFY(w.isNull());
        QCOMPARE(no.seen().size(), 0);
    }
};

QTEST_MAIN(ControllerTest)
#include "controller_test.moc"
