// The program as a process: one clear line without a display, and a prompt,
// clean end when the window is closed while a tunnel runs, whatever the
// worker is busy with.

#include "support.hpp"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

class ProgramTest : public QObject {
    Q_OBJECT

private:
    // Runs udp-ui with the display variables removed (and `display` set, if
    // given); returns stderr, and the exit code through `code`.
    static QString run_without_display(const QString& display, int& code)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
        if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QM_UDP_UI_PATH), {});
        if (!p.waitForFinished(20'000)) {
            p.kill();
            p.waitForFinished();
        }
        code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromUtf8(p.readAllStandardError());
    }

    // Starts close_driver against `sandbox` and returns the milliseconds from
    // its "closing" to its exit; -1 when it never got there or failed.
    static qint64 close_and_time(const qm::test::Sandbox& sandbox, bool auto_renew, const QString& stage,
                                 int extra_wait_ms)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral(QM_CLOSE_DRIVER_PATH),
                {QString::fromStdString(sandbox.endpoints().doh_url), auto_renew ? "1" : "0", stage,
                 QString::number(extra_wait_ms)});
        QElapsedTimer clock;
        QByteArray out;
        for (int i = 0; i < 300 && !out.contains("closing") && p.state() != QProcess::NotRunning; ++i) {
            p.waitForReadyRead(100);
            out += p.readAllStandardOutput();
        }
        if (!out.contains("closing")) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        clock.start();
        if (!p.waitForFinished(20'000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        const qint64 elapsed = clock.elapsed();
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning("close_driver ended with status %d (%s)", p.exitCode(),
                     p.exitStatus() == QProcess::NormalExit ? "exit" : "crash");
            return -1;
        }
        return elapsed;
    }

private slots:
    void initTestCase() { qm::test::prepare_environment(); }

    void no_display_says_so_in_one_line()
    {
#ifdef Q_OS_WIN
        QSKIP("a Windows desktop has no display to name or miss");
#endif
        int code = 0;
        QString err = run_without_display({}, code);
        QCOMPARE(code, 1);
        QCOMPARE(err, QStringLiteral("udp-ui: no display found (set DISPLAY or run under a desktop session)\n"));

        // A display that is named but not there (a local socket that nobody
        // serves): the same kind of line.
        err = run_without_display(QStringLiteral(":987"), code);
        QCOMPARE(code, 1);
        QCOMPARE(err.count('\n'), 1);
        QVERIFY2(err.startsWith(QStringLiteral("udp-ui: cannot open the display \":987\"")), qPrintable(err));
    }

    void close_while_running_ends_at_once()
    {
        qm::test::Sandbox sandbox;
        QVERIFY(sandbox.ready());
        const qint64 ms = close_and_time(sandbox, false, QStringLiteral("Running"), 1500);
        QVERIFY2(ms >= 0 && ms < 2000, qPrintable(QString::number(ms)));
    }

    void close_during_start_up_ends_promptly()
    {
        // The status request never answers: the worker sits in it (8 s
        // time-out) when the window goes.
        qm::test::Sandbox sandbox({"--stall"});
        QVERIFY(sandbox.ready());
        const qint64 ms = close_and_time(sandbox, false, QStringLiteral("Fetching tunnel..."), 300);
        QVERIFY2(ms >= 0 && ms < 5000, qPrintable(QString::number(ms)));
    }

    void close_during_renewal_ends_promptly()
    {
        // The first renewal takes 20 s: the worker's loop waits for it after
        // the stop.
        qm::test::Sandbox sandbox({"--renew-delay-ms", "20000"});
        QVERIFY(sandbox.ready());
        const qint64 ms = close_and_time(sandbox, true, QStringLiteral("Running"), 500);
        QVERIFY2(ms >= 0 && ms < 5000, qPrintable(QString::number(ms)));
    }
};

QTEST_MAIN(ProgramTest)
#include "program_test.moc"
