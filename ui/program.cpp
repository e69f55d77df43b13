#include "ui/program.hpp"

#include "engine/run/tunnel_runner.hpp"
#include "platform/stop_requests.hpp"
#include "ui/main_window.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qm {

int run_until_closed(QApplication& application, App* window)
{
    // The window decides when it goes (it may ask first); hiding the last
    // window must not end the loop behind its back.
    application.setQuitOnLastWindowClosed(false);
    QObject::connect(window, &QObject::destroyed, &application, &QCoreApplication::quit);
    const std::shared_ptr<TunnelRunner> runner = window->runner;
    window->show();
    return finish_runner(*runner, application.exec());
}

int finish_runner(TunnelRunner& runner, int status)
{
    runner.stop();  // only sets the flag when nothing runs
    if (runner.wait_for_worker(2.0)) return status;
    std::fflush(nullptr);
    end_process_now(status);
}

}  // namespace qm
