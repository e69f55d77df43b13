// A stand-in user for the program-level tests: opens the window the way main
// does (run_until_closed), starts a tunnel, waits until the run reaches the
// stage named on the command line, then asks the window to close and says
// "Yes". The parent test times how long the process takes to end.
//
//   close_driver DOH_URL AUTO_RENEW(0|1) STAGE EXTRA_WAIT_MS
//
// QM_BASE_URL comes from the parent. Prints "closing" when it asks.

#include "ui/main_window.hpp"
#include "ui/program.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: close_driver DOH_URL AUTO_RENEW STAGE EXTRA_WAIT_MS\n");
        return 2;
    }
    const QString stage = QString::fromUtf8(argv[3]);
    const int extra_wait_ms = std::atoi(argv[4]);

    auto* window = new qm::App(qm::Endpoints{"tunnel.test", argv[1]});
    // The controls by their object names, as a user-facing test finds them.
    auto* token = window->findChild<QLineEdit*>(QStringLiteral("ent_token"));
    auto* auto_renew = window->findChild<QCheckBox*>(QStringLiteral("chk_auto_renew"));
    auto* start = window->findChild<QPushButton*>(QStringLiteral("btn_start"));
    auto* stage_label = window->findChild<QLabel*>(QStringLiteral("lbl_stage"));
    if (!token || !auto_renew || !start || !stage_label) {
        std::fprintf(stderr, "close_driver: a control of the window is missing\n");
        return 2;
    }
    token->setText(QStringLiteral("demo"));
    auto_renew->setChecked(std::atoi(argv[2]) != 0);

    // Never hang a test run, whatever happens.
    QTimer::singleShot(30'000, [] { std::_Exit(3); });

    QTimer::singleShot(0, start, [start] { start->click(); });
    auto* watch = new QTimer(window);
    QObject::connect(watch, &QTimer::timeout, window, [=] {
        if (stage_label->text() != stage) return;
        watch->stop();
        QTimer::singleShot(extra_wait_ms, window, [window] {
            std::printf("closing\n");
            std::fflush(stdout);
            window->close();
        });
    });
    watch->start(10);

    // The "Quit" question gets a "Yes".
    auto* answer = new QTimer(&application);
    QObject::connect(answer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
    });
    answer->start(10);

    return qm::run_until_closed(application, window);
}
