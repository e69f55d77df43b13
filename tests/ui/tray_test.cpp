// The tray icon beside the window: there only where the desktop has a tray,
// its painted colour and tooltip following the window through the events,
// its Start and Stop enabled as the window's buttons through a real run on
// the sandbox, and Quit asking exactly as closing the window does.

#include "support.hpp"
#include "ui/main_window.hpp"
#include "ui/status_dot.hpp"
#include "ui/tray_icon.hpp"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>

#include <memory>

using namespace qm;
using test::GREEN;
using test::GREY;
using test::RED;
using test::YELLOW;

namespace {

constexpr int RUN_MS = 15'000;  // generous: lookup and status are loopback calls

TrayIcon* tray_of(const App& w)
{
    auto* tray = w.findChild<TrayIcon*>(QStringLiteral("tray"));
    if (!tray)
        qFatal("the window has no tray icon");
    return tray;
}

QAction* action(const TrayIcon& tray, const char* name)
{
    auto* a = tray.menu()->findChild<QAction*>(QLatin1String(name));
    if (!a)
        qFatal("the tray menu has no action named %s", name);
    return a;
}

// The colour the icon is painted in, read from its pixels at a tray's size.
QColor painted(const TrayIcon& tray)
{
    return tray.icon().pixmap(22, 22).toImage().pixelColor(11, 11);
}

// A window on the sandbox with the token typed; the run is started from the
// tray.
std::unique_ptr<App> open_window_on(const test::Sandbox& sandbox)
{
    auto w = std::make_unique<App>(sandbox.endpoints());
    w->show();
    if (!QTest::qWaitForWindowActive(w.get()))
        qWarning("window did not become active");
    QTest::keyClicks(test::Controls(*w).ent_token, test::TOKEN);
    return w;
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::prepare_environment(); }

    void in_the_tray_only_where_the_desktop_has_one()
    {
        const auto w = test::open_window();
        const TrayIcon* tray = tray_of(*w);
        const bool available = QSystemTrayIcon::isSystemTrayAvailable();
        QCOMPARE(tray->system_icon() != nullptr, available);
        QCOMPARE(w->findChild<QSystemTrayIcon*>() != nullptr, available);
        // The menu is there either way, in its order.
        QStringList texts;
        for (const QAction* a : tray->menu()->actions())
            if (!a->isSeparator())
                texts << a->text();
        QCOMPARE(texts, (QStringList{"Show window", "Start", "Stop", "Quit"}));
    }

    // Through a run's events: the icon takes the dot's colour (yellow while
    // a warning holds, though the run is up), and the tooltip is the stage
    // over the dot's own tooltip.
    void icon_and_tooltip_follow_the_dot()
    {
        const auto w = test::open_window();
        const test::Controls c(*w);
        const TrayIcon* tray = tray_of(*w);
        const auto shows = [&](const QColor& color) {
            QTRY_COMPARE(c.dot->color(), color);
            QCOMPARE(tray->color(), color);
            QCOMPARE(painted(*tray), color);
            const QString dot_tip = c.dot->toolTip();
            const QString heading = QStringLiteral("Quillmere Tunnel: ") + c.lbl_stage->text();
            QCOMPARE(tray->tool_tip(), dot_tip.isEmpty() ? heading : heading + u'\n' + dot_tip);
            if (tray->system_icon())
                QCOMPARE(tray->system_icon()->toolTip(), tray->tool_tip());
        };
        shows(GREY);
        QCOMPARE(tray->tool_tip(), QStringLiteral("Quillmere Tunnel: Idle"));

        w->status_q->push(StageEvent{Stage::fetching});
        shows(YELLOW);
        w->status_q->push(RunningEvent{"tunnel.example", 30001, 53640, "203.0.113.7"});
        shows(GREEN);
        QVERIFY2(tray->tool_tip().contains(QStringLiteral("Remote → local")), qPrintable(tray->tool_tip()));

        w->status_q->push(
            WarningEvent{Trouble::local_server, true, "Local server 127.0.0.1:53640 is not answering", "10:41:07"});
        shows(YELLOW);
        QCOMPARE(tray->tool_tip().section(u'\n', 1, 1),
                 QStringLiteral("Local server 127.0.0.1:53640 is not answering (since 10:41:07)"));
        w->status_q->push(WarningEvent{Trouble::local_server, false, "", "10:41:07"});
        shows(GREEN);

        {
            test::DialogAnswerer ok(QMessageBox::Ok);
            w->status_q->push(ErrorEvent{"The tunnel has expired."});
            QTRY_COMPARE(ok.seen().size(), 1);
        }
        shows(RED);
        w->status_q->push(StoppedEvent{});
        shows(GREY);
        QVERIFY2(tray->tool_tip().contains(QStringLiteral("\nLast run:\n")), qPrintable(tray->tool_tip()));
    }

    // The menu's Start and Stop are the window's: enabled as its buttons
    // are, and they drive a real run.
    void start_and_stop_follow_the_buttons()
    {
        test::Sandbox sandbox;
        QVERIFY(sandbox.ready());
        const auto w = open_window_on(sandbox);
        const test::Controls c(*w);
        const TrayIcon* tray = tray_of(*w);
        QAction* start = action(*tray, "act_tray_start");
        QAction* stop = action(*tray, "act_tray_stop");
        const auto agree = [&] {
            QCOMPARE(start->isEnabled(), c.btn_start->isEnabled());
            QCOMPARE(stop->isEnabled(), c.btn_stop->isEnabled());
        };
        QVERIFY(start->isEnabled() && !stop->isEnabled());
        agree();

        start->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QTRY_VERIFY(stop->isEnabled());
        QVERIFY(!start->isEnabled());
        agree();
        QCOMPARE(c.ent_public_ip->text(), sandbox.relay_ip() + u':' + QString::number(sandbox.public_port()));
        QCOMPARE(painted(*tray), GREEN);

        stop->trigger();
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Stopping..."));
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
        QTRY_VERIFY(start->isEnabled());
        QVERIFY(!stop->isEnabled());
        agree();
        QVERIFY(w->runner->wait_for_worker(RUN_MS / 1000.0));
    }

    void quit_while_idle_closes_at_once()
    {
        QPointer<App> w = new App(test::unreachable_endpoints());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        test::DialogAnswerer no(QMessageBox::No);
        action(*tray_of(*w), "act_tray_quit")->trigger();
        QTRY_VERIFY(w.isNull());
        QCOMPARE(no.seen().size(), 0);
    }

    // While a tunnel runs Quit asks as closing the window does, with the
    // window brought up from the task bar for the question: "No" leaves the
    // run alone, "Yes" stops it and the window goes.
    void quit_while_running_asks()
    {
        test::Sandbox sandbox;
        QVERIFY(sandbox.ready());
        QPointer<App> w = open_window_on(sandbox).release();  // from here on the window ends itself
        const test::Controls c(*w);
        const std::shared_ptr<TunnelRunner> runner = w->runner;
        TrayIcon* tray = tray_of(*w);
        action(*tray, "act_tray_start")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QTRY_VERIFY(c.btn_stop->isEnabled());

        {
            w->showMinimized();
            QTRY_VERIFY(w->isMinimized());
            test::DialogAnswerer no(QMessageBox::No);
            action(*tray, "act_tray_quit")->trigger();
            QCOMPARE(no.seen().size(), 1);
            QCOMPARE(no.seen()[0].title, QStringLiteral("Quit"));
            QCOMPARE(no.seen()[0].text, QStringLiteral("Tunnel is running. Stop and quit?"));
            QTest::qWait(400);
            QVERIFY(!w.isNull());
            QVERIFY(w->isVisible() && !w->isMinimized());
            QVERIFY(runner->is_running());
            QCOMPARE(c.lbl_stage->text(), QStringLiteral("Running"));
            QCOMPARE(painted(*tray), GREEN);
        }
        {
            test::DialogAnswerer yes(QMessageBox::Yes);
            action(*tray, "act_tray_quit")->trigger();
            QCOMPARE(yes.seen().size(), 1);
            QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 5000);
        }
        QVERIFY(runner->wait_for_worker(RUN_MS / 1000.0));
        QVERIFY(!runner->is_running());
    }

    void show_window_brings_the_window_back()
    {
        const auto w = test::open_window();
        QAction* show = action(*tray_of(*w), "act_tray_show");
        w->showMinimized();
        QTRY_VERIFY(w->isMinimized());
        show->trigger();
        QTRY_VERIFY(!w->isMinimized());
        QVERIFY(w->isVisible());
        // Hidden by some other means (the tray itself never hides it).
        w->hide();
        show->trigger();
        QVERIFY(w->isVisible());
    }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
