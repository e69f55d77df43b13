#pragma once

// The tray icon beside the window, for as long as the window lives: the
// status dot's colour as its icon, the stage and the run's figures as its
// tooltip, and a menu that shows the window, starts and stops the tunnel and
// quits. It renders the same WindowState as the window (App::render hands it
// on) and decides nothing itself: its actions are the window's own handlers,
// so Start and Stop are enabled exactly as the window's buttons are, and Quit
// is the window's close request, which asks first while a tunnel runs.
//
// The menu, the icon and the tooltip exist on every desktop; the icon in the
// tray only where the desktop has a tray when the window is made.

#include "ui/window_state.hpp"

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace qm {

class App;

// The tooltip: the window's title and its stage text on the first line, then
// the figures as the dot's tooltip shows them, when it shows any.
QString tray_tip(const WindowState& state);

// A filled circle of `color` with a thin darker rim (so that a grey dot
// still shows on a grey panel), painted at the sizes trays ask for.
QIcon dot_icon(const QColor& color);

class TrayIcon : public QObject {
    Q_OBJECT
public:
    // A child of `window`, which it serves until the window is destroyed.
    explicit TrayIcon(App& window);
    ~TrayIcon() override;

    void render(const WindowState& state);

    QColor color() const { return color_; }
    const QIcon& icon() const { return icon_; }
    const QString& tool_tip() const { return tip_; }
    QMenu* menu() const { return menu_; }
    // The icon in the tray; none where the desktop has no tray.
    QSystemTrayIcon* system_icon() const { return tray_; }

private:
    // Restores and raises the window.
    void show_window();
    // A question or an error box belongs to the window; a minimised window
    // would keep it out of sight on some desktops.
    void bring_up_if_minimised();

    App& window_;
    QMenu* menu_ = nullptr;  // owned: a menu without a parent widget is a window of its own
    // Enabled as the window's Start and Stop are.
    QAction* act_start_ = nullptr;
    QAction* act_stop_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QColor color_;
    QIcon icon_;
    QString tip_;
};

}  // namespace qm
