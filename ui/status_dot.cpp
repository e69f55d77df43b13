#include "ui/status_dot.hpp"

#include <QPainter>

namespace qm {

StatusDot::StatusDot(int size, QWidget* parent) : QWidget(parent), size_(size)
{
    setFixedSize(size, size);
    // A plain drawing area: no focus frame, no background of its own.
    setFocusPolicy(Qt::NoFocus);
}

void StatusDot::set(const QString& color)
{
    const QColor next(color);
    if (next == color_) return;  // drawn every pump pass: repaint only on a change
    color_ = next;
    update();
}

void StatusDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    // The circle's box runs from (1, 1) to (size - 1, size - 1).
    painter.drawEllipse(QRectF(1, 1, size_ - 2, size_ - 2));
}

}  // namespace qm
