#include "ui/grid_placement.hpp"

#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>

namespace qm {

QGridLayout* make_grid(QWidget* frame, int padding)
{
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(padding, padding, padding, padding);
    grid->setSpacing(0);
    return grid;
}

void keep_content_left(QGridLayout* grid)
{
    const int spare = grid->columnCount();
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, spare);
    grid->setColumnStretch(spare, 1);
}

void place(QGridLayout* grid, QWidget* widget, const Cell& cell)
{
    // No horizontal flag means "fill the cell's width" to QGridLayout.
    Qt::Alignment align = Qt::AlignVCenter;
    if (cell.fit == Fit::left) align |= Qt::AlignLeft;
    if (cell.fit == Fit::natural) align |= Qt::AlignHCenter;

    const bool padded = cell.padx.before || cell.padx.after || cell.pady.before || cell.pady.after;
    if (!padded) {
        grid->addWidget(widget, cell.row, cell.column, 1, cell.column_span, align);
        return;
    }
    // QLayout has no per-item margins, so the padding is the margin of an
    // invisible holder that fills the cell and places the control inside it.
    auto* holder = new QWidget;
    auto* inner = make_grid(holder);
    inner->setContentsMargins(cell.padx.before, cell.pady.before, cell.padx.after, cell.pady.after);
    inner->addWidget(widget, 0, 0, align);
    grid->addWidget(holder, cell.row, cell.column, 1, cell.column_span);
}

void set_width_in_chars(QLineEdit* entry, int chars)
{
    const QFontMetrics fm = entry->fontMetrics();
    QStyleOptionFrame opt;
    opt.initFrom(entry);
    opt.lineWidth = entry->hasFrame() ? entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, entry) : 0;
    opt.midLineWidth = 0;
    opt.frameShape = QFrame::NoFrame;
    // QLineEdit keeps 2 px between its frame and the text on each side.
    const QMargins text = entry->textMargins();
    const int content = chars * fm.averageCharWidth() + 2 * 2 + text.left() + text.right();
    const QSize size = entry->style()->sizeFromContents(QStyle::CT_LineEdit, &opt,
                                                        QSize(content, fm.height()), entry);
    entry->setMinimumWidth(size.width());
}

void set_width_in_chars(QPushButton* button, int chars)
{
    const QFontMetrics fm = button->fontMetrics();
    QStyleOptionButton opt;
    opt.initFrom(button);
    opt.text = button->text();
    const QSize size = button->style()->sizeFromContents(
        QStyle::CT_PushButton, &opt, QSize(chars * fm.averageCharWidth(), fm.height()), button);
    button->setMinimumWidth(size.width());
}

}  // namespace qm
