#include "display_guard.hpp"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qm {
namespace {

// Messages Qt gives while it starts up, held back until we know whether a
// display opened: without one they are noise around the one line we print.
struct Held {
    QtMsgType type;
    std::string category;
    QString message;
};

std::vector<Held> held;
QtMessageHandler previous = nullptr;

const char* env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void hold_startup_messages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        held.push_back({type, context.category ? context.category : "", message});
        return;
    }
    // While the application starts up, the one fatal error is that no
    // platform could be opened; on a desktop system that means no display.
    if (const char* display = env("DISPLAY") ? env("DISPLAY") : env("WAYLAND_DISPLAY"))
        std::fprintf(stderr,
                     "udp-ui: cannot open the display \"%s\" (check DISPLAY or run under a desktop session)\n",
                     display);
    else
        std::fprintf(stderr, "udp-ui: no display found (set DISPLAY or run under a desktop session)\n");
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

void display_guard_install()
{
    previous = qInstallMessageHandler(hold_startup_messages);
}

void display_guard_release()
{
    qInstallMessageHandler(previous);
    for (const Held& h : held)
        qt_message_output(h.type, QMessageLogContext(nullptr, 0, nullptr, h.category.c_str()), h.message);
    held.clear();
}

}  // namespace qm
