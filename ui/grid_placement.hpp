#pragma once

// Grid placement the way the window is described: no spacing between cells,
// padding as empty space outside a control but inside its cell, and a control
// either at its natural size (centred), stuck to the left edge, or filling its
// cell's width. Vertically every control keeps its natural height, centred.

#include <QGridLayout>

class QLineEdit;
class QPushButton;
class QWidget;

namespace qm {

enum class Fit { natural, left, stretch };

// Padding in pixels: before is left or top, after is right or bottom.
struct Pad {
    int before = 0;
    int after = 0;
};

struct Cell {
    int row = 0;
    int column = 0;
    int column_span = 1;
    Fit fit = Fit::natural;
    Pad padx{};
    Pad pady{};
};

// A grid without spacing on `frame`, with `padding` pixels inside its edges.
QGridLayout* make_grid(QWidget* frame, int padding = 0);

// Lets the column after the last used one take all spare width, so the
// frame's content keeps its natural width at the left edge.
void keep_content_left(QGridLayout* grid);

void place(QGridLayout* grid, QWidget* widget, const Cell& cell);

// Natural widths counted in average character widths of the control's font:
// that many characters of text area plus whatever the style draws around it.
void set_width_in_chars(QLineEdit* entry, int chars);
void set_width_in_chars(QPushButton* button, int chars);

}  // namespace qm
