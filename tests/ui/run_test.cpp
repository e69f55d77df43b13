// Whole runs through the real runner against qm-sandbox on loopback: Start
// with a padded token, the server details, HELLO times, Copy, Stop, a start
// the service refuses, closing while a tunnel runs, the traffic tooltip
// with a local service that answers, one that is not there and a token too
// long for the addressed framing, and the peers part with two remotes.

#include "support.hpp"
#include "tests/common/scoped_env.hpp"
#include "tests/common/udp_peer.hpp"
#include "tests/common/under_wine.hpp"
#include "ui/main_window.hpp"
#include "ui/status_dot.hpp"
#include "ui/traffic_text.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <QCoreApplication>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

using namespace qm;
using test::GREEN;
using test::GREY;
using test::YELLOW;

namespace {

constexpr int RUN_MS = 15'000;  // generous: lookup and status are loopback calls

// Opens the window on the sandbox and types `token`.
std::unique_ptr<App> open_window_on(const test::Sandbox& sandbox, const QString& token)
{
    auto w = std::make_unique<App>(sandbox.endpoints());
    w->show();
    if (!QTest::qWaitForWindowActive(w.get())) qWarning("window did not become active");
    QTest::keyClicks(test::Controls(*w).ent_token, token);
    return w;
}

// Opens the window on the sandbox, types `token` and presses Start.
std::unique_ptr<App> start_window(const test::Sandbox& sandbox, const QString& token, bool auto_renew = false)
{
    auto w = open_window_on(sandbox, token);
    const test::Controls c(*w);
    if (auto_renew) c.chk_auto_renew->click();
    QTest::mouseClick(c.btn_start, Qt::LeftButton);
    return w;
}

// The runner outlives the window it belonged to; a test leaves no worker behind.
void let_worker_finish(const std::shared_ptr<TunnelRunner>& runner)
{
    runner->stop();
    QVERIFY(runner->wait_for_worker(15.0));
}

// The user's UDP service on loopback: the shared echo service on a thread
// of its own, or nothing when its port cannot be bound.
class Echo {
public:
    explicit Echo(quint16 port = 0)
    {
        try {
            service_ = std::make_unique<test::EchoService>(port);
        } catch (const std::exception& e) {
            qWarning("%s", e.what());
        }
    }
    bool ready() const { return service_ != nullptr; }
    quint16 port() const { return ready() ? service_->port() : 0; }
    std::vector<test::UdpPeer::Datagram> seen() const
    {
        return ready() ? service_->seen() : std::vector<test::UdpPeer::Datagram>{};
    }

private:
    std::unique_ptr<test::EchoService> service_;
};

// A UDP port that nothing listens on (free a moment ago), for a local
// server that comes up later in the test. It lies below the ephemeral range
// (32768 and up on Linux, 49152 and up on Windows), so that no socket bound
// to port 0 meanwhile (the run's own sessions, another test's) can take it
// before the server binds it; the start depends on the process, so that tests
// running side by side try different ports.
quint16 unused_port()
{
    const quint16 base = static_cast<quint16>(20000 + (QCoreApplication::applicationPid() * 131) % 10000);
    for (quint16 port = base; port < base + 2000; ++port) {
        // Each family on its own: an IPv6 socket may take the IPv4 port too.
        try {
            (void)test::UdpPeer("0.0.0.0", port);  // bound, then closed at once
            const test::UdpPeer v6("::", port);
            return port;
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}

bool sandbox_saw_hello(const test::Sandbox& sandbox)
{
    for (const auto& e : sandbox.events())
        if (e.value("t", "") == "hello") return true;
    return false;
}

// A remote peer sends `payload` to the tunnel's public port once and waits
// for an answer.
bool exchange(const test::UdpPeer& peer, const test::Sandbox& sandbox, const std::string& payload)
{
    peer.send_to(payload, static_cast<std::uint16_t>(sandbox.public_port()));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        if (const auto answer = peer.receive(std::chrono::milliseconds(20)))
            return answer->data == payload;
        QCoreApplication::processEvents();
    }
    return false;
}

// The line under the status row: the run's warnings and the last error.
QLabel* notice_label(const App& w)
{
    auto* label = w.findChild<QLabel*>(QStringLiteral("lbl_notice"));
    if (!label)
        qFatal("no lbl_notice");
    return label;
}

// The tooltip as the dot and the stage text show it; they always agree.
QString tooltip(const App& w)
{
    const test::Controls c(w);
    const QString tip = c.dot->toolTip();
    return tip == c.lbl_stage->toolTip() ? tip : QStringLiteral("<dot and stage text differ>");
}

}  // namespace

class RunTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::prepare_environment(); }

    void full_run()
    {
        // The relay on its own address, so the two server fields differ.
        test::Sandbox sandbox({"--relay-ip", "127.0.0.2"});
        QVERIFY(sandbox.ready());
        const auto w = start_window(sandbox, QStringLiteral("  demo  "));
        const test::Controls c(*w);

        // At once: yellow "Starting...", the server fields emptied.
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Starting..."));
        QCOMPARE(c.dot->color(), YELLOW);
        QTRY_VERIFY(!c.btn_start->isEnabled());

        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QCOMPARE(c.dot->color(), GREEN);
        const QString port = QString::number(sandbox.public_port());
        QCOMPARE(c.ent_public->text(), "127.0.0.1:" + port);  // the host of QM_BASE_URL
        QCOMPARE(c.ent_public_ip->text(), "127.0.0.2:" + port);
        QCOMPARE(c.lbl_public_port->text(), port);
        QCOMPARE(c.lbl_local_port->text(), QString::number(test::LOCAL_PORT));
        QTRY_VERIFY(
            QRegularExpression(QStringLiteral(R"(^\d\d:\d\d:\d\d$)")).match(c.lbl_last_hello->text()).hasMatch());

        QVERIFY(!c.btn_start->isEnabled());
        QVERIFY(c.btn_stop->isEnabled());
        QVERIFY(!c.ent_token->isEnabled());
        QVERIFY(!c.chk_auto_renew->isEnabled());
        QVERIFY(c.btn_copy_public->isEnabled());
        QVERIFY(c.btn_copy_ip->isEnabled());
        // The entry keeps the text as typed; the service saw it trimmed.
        QCOMPARE(c.ent_token->text(), QStringLiteral("  demo  "));
        bool status_asked = false;
        for (const auto& e : sandbox.events())
            if (e.value("t", "") == "status") {
                QCOMPARE(QString::fromStdString(e.value("token", "")), test::TOKEN);
                status_asked = true;
            }
        QVERIFY(status_asked);

        // Copy: the clipboard, "Copied!", and "Running" again after 900 ms.
        QSignalSpy clipboard_changed(QGuiApplication::clipboard(), &QClipboard::dataChanged);
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(c.btn_copy_public, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), "127.0.0.1:" + port);
        QVERIFY(clipboard_changed.count() >= 1);
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Copied!"));
        QCOMPARE(c.dot->color(), GREEN);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), 5000);
        QVERIFY2(clock.elapsed() >= 850, qPrintable(QString::number(clock.elapsed())));

        // Stop: yellow "Stopping...", then grey "Idle" with Start enabled;
        // the server details stay.
        QTest::mouseClick(c.btn_stop, Qt::LeftButton);
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Stopping..."));
        QCOMPARE(c.dot->color(), YELLOW);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
        QCOMPARE(c.dot->color(), GREY);
        QTRY_VERIFY(c.btn_start->isEnabled());
        QVERIFY(!c.btn_stop->isEnabled());
        QVERIFY(c.ent_token->isEnabled());
        QVERIFY(!w->runner->is_running());
        QCOMPARE(c.ent_public_ip->text(), "127.0.0.2:" + port);
        QVERIFY(c.btn_copy_ip->isEnabled());

        // A second run from the same window clears the details first.
        QTest::mouseClick(c.btn_start, Qt::LeftButton);
        QCOMPARE(c.ent_public->text(), QString());
        QCOMPARE(c.lbl_last_hello->text(), QString());
        QVERIFY(!c.btn_copy_public->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        let_worker_finish(w->runner);
    }

    void failed_start_shows_the_service_message()
    {
        test::Sandbox sandbox({"--status-error", "Tunnel token not recognised."});
        QVERIFY(sandbox.ready());
        QStringList during;
        std::unique_ptr<App> w;
        test::DialogAnswerer ok(QMessageBox::Ok, [&] {
            const test::Controls c(*w);
            during << c.lbl_stage->text() << c.dot->color().name();
        });
        w = start_window(sandbox, test::TOKEN);
        const test::Controls c(*w);

        QTRY_COMPARE_WITH_TIMEOUT(ok.seen().size(), 1, RUN_MS);
        QCOMPARE(ok.seen()[0].title, QStringLiteral("Tunnel error"));
        QCOMPARE(ok.seen()[0].text, QStringLiteral("Tunnel token not recognised."));
        QCOMPARE(during, (QStringList{"Error", "#e74c3c"}));
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
        QCOMPARE(c.dot->color(), GREY);
        QTRY_VERIFY(c.btn_start->isEnabled());
        QVERIFY(c.ent_public->text().isEmpty());

        // The dialog is gone, the failure stays in view under the status
        // row until the next Start.
        QLabel* notice = notice_label(*w);
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->text(), QStringLiteral("Last error: Tunnel token not recognised."));
        QTest::mouseClick(c.btn_start, Qt::LeftButton);
        QVERIFY(notice->isHidden());
        QTRY_COMPARE_WITH_TIMEOUT(ok.seen().size(), 2, RUN_MS);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
        QCOMPARE(notice->text(), QStringLiteral("Last error: Tunnel token not recognised."));
        let_worker_finish(w->runner);
    }

    void close_while_running_asks()
    {
        test::Sandbox sandbox;
        QVERIFY(sandbox.ready());
        auto owned = start_window(sandbox, test::TOKEN);
        QPointer<App> w = owned.release();  // from here on the window ends itself
        const test::Controls c(*w);
        const std::shared_ptr<TunnelRunner> runner = w->runner;
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QTRY_VERIFY(c.btn_stop->isEnabled());

        {
            // "No": everything as it was.
            test::DialogAnswerer no(QMessageBox::No);
            w->close();
            QCOMPARE(no.seen().size(), 1);
            QCOMPARE(no.seen()[0].title, QStringLiteral("Quit"));
            QCOMPARE(no.seen()[0].text, QStringLiteral("Tunnel is running. Stop and quit?"));
            QTest::qWait(400);
            QVERIFY(!w.isNull());
            QVERIFY(w->isVisible());
            QVERIFY(runner->is_running());
            QCOMPARE(c.lbl_stage->text(), QStringLiteral("Running"));
            QCOMPARE(c.dot->color(), GREEN);
            QVERIFY(c.btn_stop->isEnabled());
        }
        {
            // "Yes": the run is asked to stop and the window goes 150 ms later,
            // without waiting for the worker.
            test::DialogAnswerer yes(QMessageBox::Yes);
            QElapsedTimer clock;
            clock.start();
            w->close();
            QCOMPARE(yes.seen().size(), 1);
            QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 5000);
            QVERIFY2(clock.elapsed() >= 140, qPrintable(QString::number(clock.elapsed())));
        }
        QVERIFY(runner->wait_for_worker(RUN_MS / 1000.0));
        QVERIFY(!runner->is_running());
    }

    void copy_while_stopping_reads_running()
    {
        // A renewal that takes its time keeps the worker alive after Stop.
        test::Sandbox sandbox({"--renew-delay-ms", "6000"});
        QVERIFY(sandbox.ready());
        const auto w = start_window(sandbox, test::TOKEN, /*auto_renew=*/true);
        const test::Controls c(*w);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QTest::qWait(300);  // the first renewal is under way by now
        QTest::mouseClick(c.btn_stop, Qt::LeftButton);
        QTRY_COMPARE(c.lbl_stage->text(), QStringLiteral("Stopping..."));

        QTest::mouseClick(c.btn_copy_ip, Qt::LeftButton);
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Copied!"));
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), 5000);
        QVERIFY(w->runner->is_running());
        QCOMPARE(c.dot->color(), YELLOW);
        // Stop stays enabled while the worker lives; then the run ends.
        QVERIFY(c.btn_stop->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
        QCOMPARE(c.dot->color(), GREY);
    }

    void traffic_tooltip_counts_a_peer_datagram()
    {
        Echo echo;
        QVERIFY(echo.ready());
        test::Sandbox sandbox({}, echo.port());
        QVERIFY(sandbox.ready());
        const auto w = start_window(sandbox, test::TOKEN);
        const test::Controls c(*w);
        QCOMPARE(tooltip(*w), QString());  // no figures before the run is up

        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QTRY_VERIFY_WITH_TIMEOUT(sandbox_saw_hello(sandbox), RUN_MS);  // the relay knows the client
        const test::UdpPeer peer;
        QVERIFY(exchange(peer, sandbox, "ping"));

        // The peer's session besides the one the run opens for unaddressed
        // traffic, which no figure the user sees counts.
        TrafficFigures seen;
        seen.to_local_datagrams = seen.to_relay_datagrams = 1;
        seen.to_local_bytes = seen.to_relay_bytes = 4;
        seen.sessions_open = 2;
        seen.sessions_opened = seen.peers_open = 1;
        QTRY_COMPARE(tooltip(*w), traffic_text(seen));
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Running"));

        // After the run its figures stay, marked as the last run's, until
        // the next Start.
        QTest::mouseClick(c.btn_stop, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
        seen.sessions_open = seen.peers_open = 0;
        QTRY_COMPARE(tooltip(*w), last_run_text(seen));
        QTest::mouseClick(c.btn_start, Qt::LeftButton);
        QCOMPARE(tooltip(*w), QString());
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        let_worker_finish(w->runner);
    }

    // Two remotes through a real run: the peers part shows each with the
    // address the local service saw it come from, then its figures, and
    // Stop clears the rows.
    void peers_part_shows_each_remote_as_the_local_server_sees_it()
    {
        if (test::running_under_wine())
            QSKIP("wine sends from 127.0.0.1 what a socket bound to another loopback address sends");
        Echo echo;
        QVERIFY(echo.ready());
        test::Sandbox sandbox({}, echo.port());
        QVERIFY(sandbox.ready());
        const auto w = start_window(sandbox, test::TOKEN);
        const test::Controls c(*w);
        auto* tree = w->findChild<QTreeWidget*>(QStringLiteral("tree_peers"));
        QVERIFY(tree);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QTRY_VERIFY_WITH_TIMEOUT(sandbox_saw_hello(sandbox), RUN_MS);

        const test::UdpPeer two("127.0.0.2", 0);
        const test::UdpPeer three("127.0.0.3", 0);
        QVERIFY(exchange(two, sandbox, "from two"));
        QVERIFY(exchange(three, sandbox, "from three"));

        // Each row as the local service saw its remote, by payload.
        QStringList expected;
        for (const auto& [socket, address, payload] :
             {std::tuple{&two, "127.0.0.2", "from two"}, std::tuple{&three, "127.0.0.3", "from three"}}) {
            QString seen_as;
            for (const auto& d : echo.seen())
                if (d.data == payload)
                    seen_as = QStringLiteral("%1:%2").arg(QString::fromStdString(d.from_address)).arg(d.from_port);
            QVERIFY2(!seen_as.isEmpty(), payload);
            const QString bytes = QStringLiteral("1 (%1 B)").arg(qstrlen(payload));
            expected << QStringLiteral("%1:%2 | %3 | %4 | %4")
                            .arg(QLatin1String(address))
                            .arg(socket->port())
                            .arg(seen_as, bytes);
        }
        const auto rows = [tree] {
            QStringList out;
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                const QTreeWidgetItem* item = tree->topLevelItem(i);
                out << QStringList{item->text(0), item->text(1), item->text(2), item->text(3)}.join(u" | ");
            }
            return out;
        };
        QTRY_COMPARE_WITH_TIMEOUT(rows(), expected, RUN_MS);
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            QVERIFY(QRegularExpression(QStringLiteral(R"(^\d\d:\d\d:\d\d$)"))
                        .match(tree->topLevelItem(i)->text(4))
                        .hasMatch());

        QTest::mouseClick(c.btn_stop, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
        QCOMPARE(tree->topLevelItemCount(), 0);
        let_worker_finish(w->runner);
    }

    void traffic_tooltip_says_the_local_server_is_not_answering()
    {
        if (test::running_under_wine())
            QSKIP("wine reports no refused datagram");
        const quint16 local_port = unused_port();
        QVERIFY(local_port != 0);
        test::Sandbox sandbox({}, local_port);
        QVERIFY(sandbox.ready());
        const auto w = start_window(sandbox, test::TOKEN);
        const test::Controls c(*w);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QTRY_VERIFY_WITH_TIMEOUT(sandbox_saw_hello(sandbox), RUN_MS);
        QCOMPARE(c.dot->color(), GREEN);
        const QSize size = w->size();

        const test::UdpPeer peer;
        QVERIFY(!exchange(peer, sandbox, "ping"));  // vanishes: nobody listens
        const QRegularExpression warning(
            QStringLiteral(R"(^Local server 127\.0\.0\.1:%1 is not answering \(since \d\d:\d\d:\d\d\)\n)")
                .arg(local_port));
        QTRY_VERIFY2(warning.match(tooltip(*w)).hasMatch(), qPrintable(tooltip(*w)));
        QVERIFY2(tooltip(*w).contains(QStringLiteral("\nRefused by the local server: ")), qPrintable(tooltip(*w)));
        // Said without hovering: the line under the status row and a yellow
        // dot; the tunnel still runs. The window keeps its width and stays
        // fixed, at its new height.
        QLabel* notice = notice_label(*w);
        QTRY_VERIFY(notice->isVisible());
        const QRegularExpression line(
            QStringLiteral(R"(^Local server 127\.0\.0\.1:%1 is not answering \(since \d\d:\d\d:\d\d\)$)")
                .arg(local_port));
        QVERIFY2(line.match(notice->text()).hasMatch(), qPrintable(notice->text()));
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Running"));
        QCOMPARE(c.dot->color(), YELLOW);
        QTRY_VERIFY(w->height() > size.height());
        QCOMPARE(w->width(), size.width());
        QCOMPARE(w->minimumSize(), w->size());
        const QRect bar(c.lbl_stage->mapTo(w.get(), QPoint(0, 0)), c.lbl_stage->size());
        const QRect under(notice->mapTo(w.get(), QPoint(0, 0)), notice->size());
        QVERIFY(under.top() > bar.bottom());
        QVERIFY(under.bottom() < c.ent_public->mapTo(w.get(), QPoint(0, 0)).y());

        // The server comes up: the next datagram is answered and the warning
        // goes, the dot back to green and the window to its size.
        Echo echo(local_port);
        QVERIFY(echo.ready());
        QVERIFY(exchange(peer, sandbox, "pong"));
        QTRY_VERIFY2(tooltip(*w).startsWith(QStringLiteral("Remote → local: ")), qPrintable(tooltip(*w)));
        QTRY_COMPARE(c.dot->color(), GREEN);
        QVERIFY(notice->isHidden());
        QTRY_COMPARE(w->size(), size);
        let_worker_finish(w->runner);
    }

    // A token too long for the relay's addressed framing: the local
    // server's answers cannot go back, and the tooltip counts each among
    // the drops, by its reason.
    void traffic_tooltip_counts_answers_a_long_token_cannot_carry()
    {
        Echo echo;
        QVERIFY(echo.ready());
        const QString token(121, u'L');
        test::Sandbox sandbox(
            {QStringLiteral("--tunnel"), token + QStringLiteral(":0:") + QString::number(echo.port())}, echo.port());
        QVERIFY(sandbox.ready());
        const auto w = start_window(sandbox, token);
        const test::Controls c(*w);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QTRY_VERIFY_WITH_TIMEOUT(sandbox_saw_hello(sandbox), RUN_MS);

        const test::UdpPeer peer;
        for (const char* payload : {"one", "two"})
            peer.send_to(payload, static_cast<std::uint16_t>(sandbox.public_port(token)));
        QTRY_VERIFY2_WITH_TIMEOUT(tooltip(*w).contains(QStringLiteral("\nDropped: 2 (2 token too long)")),
                                  qPrintable(tooltip(*w)), RUN_MS);
        QCOMPARE(echo.seen().size(), std::size_t{2});  // they reached the local server
        QVERIFY(!peer.receive(std::chrono::milliseconds(0)));  // nothing came back
        let_worker_finish(w->runner);
    }

    // A local server on IPv6 that does not listen: the tunnel reaches it
    // over IPv6, its refusals are seen as for IPv4, and the tooltip shows
    // its address in brackets.
    void traffic_tooltip_shows_an_ipv6_local_server_in_brackets()
    {
        if (test::running_under_wine())
            QSKIP("wine reports no refused datagram");
        const test::ScopedEnv local_host("QM_LOCAL_HOST", "::1");
        const quint16 local_port = unused_port();
        QVERIFY(local_port != 0);
        test::Sandbox sandbox({}, local_port);
        QVERIFY(sandbox.ready());
        const auto w = start_window(sandbox, test::TOKEN);
        const test::Controls c(*w);
        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QTRY_VERIFY_WITH_TIMEOUT(sandbox_saw_hello(sandbox), RUN_MS);

        const test::UdpPeer peer;
        QVERIFY(!exchange(peer, sandbox, "ping"));
        const QRegularExpression warning(
            QStringLiteral(R"(^Local server \[::1\]:%1 is not answering \(since \d\d:\d\d:\d\d\)\n)").arg(local_port));
        QTRY_VERIFY2(warning.match(tooltip(*w)).hasMatch(), qPrintable(tooltip(*w)));
        let_worker_finish(w->runner);
    }

    // The run's variables are read at each Start: a value set between two
    // runs of one window counts for the next run, and one taken away again
    // counts no more.
    void variables_are_read_at_every_start()
    {
        test::Sandbox sandbox;
        QVERIFY(sandbox.ready());
        test::DialogAnswerer ok(QMessageBox::Ok);
        const auto w = open_window_on(sandbox, test::TOKEN);
        const test::Controls c(*w);
        const auto run_then_stop = [&c] {
            QTest::mouseClick(c.btn_start, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
            QTest::mouseClick(c.btn_stop, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
            QTRY_VERIFY(c.btn_start->isEnabled());
        };

        run_then_stop();
        QCOMPARE(ok.seen().size(), 0);
        {
            const test::ScopedEnv interval("QM_HELLO_INTERVAL", "fast");
            QTest::mouseClick(c.btn_start, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(ok.seen().size(), 1, RUN_MS);
            QCOMPARE(ok.seen()[0].text, QStringLiteral("QM_HELLO_INTERVAL is not a number: 'fast'"));
            QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
            QTRY_VERIFY(c.btn_start->isEnabled());
        }
        run_then_stop();
        QCOMPARE(ok.seen().size(), 1);
        let_worker_finish(w->runner);
    }

    // Settings a run cannot use: Start shows them in the error dialog at
    // once, within the click (before any request could have been answered),
    // each on its line, and starts no run; the window is idle again.
    void start_with_bad_settings_refuses_at_once()
    {
        test::Sandbox sandbox;
        QVERIFY(sandbox.ready());
        test::DialogAnswerer ok(QMessageBox::Ok);
        const auto w = open_window_on(sandbox, test::TOKEN);
        const test::Controls c(*w);
        const test::ScopedEnv max_sessions("QM_MAX_SESSIONS", "0");
        const test::ScopedEnv local_host("QM_LOCAL_HOST", "[::1]");

        QTest::mouseClick(c.btn_start, Qt::LeftButton);
        QCOMPARE(ok.seen().size(), 1);
        QCOMPARE(ok.seen()[0].title, QStringLiteral("Tunnel error"));
        QCOMPARE(ok.seen()[0].text,
                 QStringLiteral("QM_LOCAL_HOST: \"[::1]\" is not a host name or IP address (an IPv6 address goes "
                                "without brackets)\nQM_MAX_SESSIONS is not a whole number of at least 1: '0'"));
        QVERIFY(!w->runner->is_running());
        QCOMPARE(c.lbl_stage->text(), QStringLiteral("Idle"));
        QCOMPARE(c.dot->color(), GREY);
        QVERIFY(c.btn_start->isEnabled());
        QVERIFY(!c.btn_stop->isEnabled());
        const nlohmann::json seen = sandbox.events();
        QVERIFY2(seen.empty(), seen.dump().c_str());
    }

    // What Start read is what the run uses: variables changed while the run
    // is still looking up the relay (held back by the sandbox) change
    // nothing of it, neither the service it asks nor its HELLO interval.
    void variables_changed_after_start_leave_the_run_alone()
    {
        test::Sandbox sandbox({"--doh-delay-ms", "1500"});
        QVERIFY(sandbox.ready());
        test::DialogAnswerer ok(QMessageBox::Ok);
        const auto w = start_window(sandbox, test::TOKEN);
        const test::Controls c(*w);
        const test::ScopedEnv base_url("QM_BASE_URL", "http://127.0.0.1:9");
        const test::ScopedEnv interval("QM_HELLO_INTERVAL", "fast");

        QTRY_COMPARE_WITH_TIMEOUT(c.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
        QCOMPARE(c.ent_public->text(), "127.0.0.1:" + QString::number(sandbox.public_port()));
        QCOMPARE(ok.seen().size(), 0);
        let_worker_finish(w->runner);
    }

    // QM_SESSION_IDLE_SEC is read once, when the window is made: a value
    // that is not a number then fails every run, and one set later is never
    // read.
    void session_idle_is_read_when_the_window_is_made()
    {
        const struct {
            const char* name;
            std::optional<std::string> when_made;
            std::optional<std::string> at_start;
            bool runs;
        } cases[] = {{"bad when made", "later", std::nullopt, false}, {"bad only later", std::nullopt, "later", true}};
        for (const auto& c : cases) {
            qInfo("%s", c.name);
            test::Sandbox sandbox;
            QVERIFY(sandbox.ready());
            test::DialogAnswerer ok(QMessageBox::Ok);
            auto made = std::make_unique<test::ScopedEnv>("QM_SESSION_IDLE_SEC", c.when_made);
            const auto w = open_window_on(sandbox, test::TOKEN);
            const test::Controls ctl(*w);
            made.reset();
            const test::ScopedEnv at_start("QM_SESSION_IDLE_SEC", c.at_start);

            for (int run = 0; run < 2; ++run) {
                QTest::mouseClick(ctl.btn_start, Qt::LeftButton);
                if (c.runs) {
                    QTRY_COMPARE_WITH_TIMEOUT(ctl.lbl_stage->text(), QStringLiteral("Running"), RUN_MS);
                    QTest::mouseClick(ctl.btn_stop, Qt::LeftButton);
                } else {
                    QTRY_COMPARE_WITH_TIMEOUT(ok.seen().size(), run + 1, RUN_MS);
                    QCOMPARE(ok.seen()[run].text, QStringLiteral("QM_SESSION_IDLE_SEC is not a number: 'later'"));
                }
                QTRY_COMPARE_WITH_TIMEOUT(ctl.lbl_stage->text(), QStringLiteral("Idle"), RUN_MS);
                QTRY_VERIFY(ctl.btn_start->isEnabled());
            }
            QCOMPARE(ok.seen().size(), c.runs ? 0 : 2);
            let_worker_finish(w->runner);
        }
    }
};

QTEST_MAIN(RunTest)
#include "run_test.moc"
