#include "ui/desktop_name.hpp"

#include <QGuiApplication>
#include <QString>

namespace qm {

void take_desktop_name()
{
    const QString name = QString::fromLatin1(DESKTOP_NAME);
    // Qt's X11 window class is the application name; the instance part stays
    // the program's file name (udp-ui).
    QCoreApplication::setApplicationName(name);
    QGuiApplication::setDesktopFileName(name);
}

}  // namespace qm
