// udp-ui: the Quillmere Tunnel window. No command line; the token comes from
// the window (or QM_TOKEN), the rest from the environment.

#include "display_guard.hpp"
#include "engine/io/descriptor_limit.hpp"
#include "ui/desktop_name.hpp"
#include "ui/main_window.hpp"
#include "ui/program.hpp"

#include <QApplication>

int main(int argc, char** argv)
{
    // Before anything opens a descriptor: each peer of a tunnel needs one.
    qm::raise_descriptor_limit();
    qm::display_guard_install();
    QApplication application(argc, argv);
    qm::display_guard_release();
    qm::take_desktop_name();

    return qm::run_until_closed(application, new qm::App());
}
