#pragma once

// The coloured dot next to the stage text: one filled circle on the window's
// own background.

#include "ui/window_texts.hpp"

#include <QColor>
#include <QWidget>

namespace qm {

class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(int size = 12, QWidget* parent = nullptr);

    // A "#rrggbb" text.
    void set(const QString& color);
    QColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int size_;
    QColor color_{window_text::DOT_IDLE};
};

}  // namespace qm
