#include "ui/tray_icon.hpp"

#include "ui/main_window.hpp"
#include "ui/window_texts.hpp"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace qm {

QString tray_tip(const WindowState& state)
{
    QString tip = window_text::tray_heading(state.stage);
    if (!state.traffic_tip.isEmpty())
        tip += u'\n' + state.traffic_tip;
    return tip;
}

QIcon dot_icon(const QColor& color)
{
    QIcon icon;
    // The sizes the Linux trays and Windows (at 100 % to 200 %) ask for; Qt
    // scales the nearest one for any other.
    for (int size : {16, 20, 22, 24, 32, 40, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal rim = size / 16.0;
        painter.setPen(QPen(color.darker(160), rim));
        painter.setBrush(color);
        // As the dot: the circle's box runs from 1 to size - 1, here with the
        // rim inside it.
        const qreal inset = 1 + rim / 2;
        painter.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

TrayIcon::TrayIcon(App& window) : QObject(&window), window_(window), menu_(new QMenu)
{
    setObjectName(QStringLiteral("tray"));
    const auto action = [this](const QString& text, const char* name, auto handler) {
        QAction* a = menu_->addAction(text);
        a->setObjectName(QLatin1String(name));
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    action(window_text::TRAY_SHOW, "act_tray_show", [this] { show_window(); });
    menu_->addSeparator();
    act_start_ = action(window_text::START, "act_tray_start", [this] {
        bring_up_if_minimised();
        window_.on_start();
    });
    act_stop_ = action(window_text::STOP, "act_tray_stop", [this] { window_.on_stop(); });
    menu_->addSeparator();
    // The window's own close request: while a tunnel runs it asks, and "No"
    // keeps everything as it was.
    action(window_text::TRAY_QUIT, "act_tray_quit", [this] {
        bring_up_if_minimised();
        window_.on_close();
    });

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setContextMenu(menu_);
        // A click on the icon (or a double click, where the desktop only
        // reports those) shows the window; the menu is on the other button.
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                show_window();
        });
    }
}

TrayIcon::~TrayIcon()
{
    // The icon leaves the tray before its menu goes.
    delete tray_;
    delete menu_;
}

void TrayIcon::render(const WindowState& state)
{
    // Drawn on every pump pass: only what changed goes out, so an open
    // tooltip or menu is left alone.
    const QColor color(shown_dot(state));
    if (color != color_ || icon_.isNull()) {
        color_ = color;
        icon_ = dot_icon(color_);
        if (tray_)
            tray_->setIcon(icon_);
    }
    const QString tip = tray_tip(state);
    if (tip != tip_) {
        tip_ = tip;
        if (tray_)
            tray_->setToolTip(tip_);
    }
    act_start_->setEnabled(state.enabled.start);
    act_stop_->setEnabled(state.enabled.stop);
    // Shown once it has an icon: an icon-less entry would be blank in the tray.
    if (tray_ && !tray_->isVisible())
        tray_->show();
}

void TrayIcon::show_window()
{
    if (window_.isMinimized())
        window_.showNormal();
    else
        window_.show();
    window_.raise();
    window_.activateWindow();
}

void TrayIcon::bring_up_if_minimised()
{
    if (window_.isMinimized())
        show_window();
}

}  // namespace qm
