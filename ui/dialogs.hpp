#pragma once

// The window's modal message boxes. They live on the heap and are watched,
// because the window may be destroyed while one of them waits (the delayed
// close after "Quit" fires inside the dialog's own event loop); a box on the
// stack would then be deleted twice.

#include <QString>

class QWidget;

namespace qm {

void show_error(QWidget* parent, const QString& title, const QString& text);

// True only for "Yes"; false for "No", for closing the box, and when the
// parent went away while it waited.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);

}  // namespace qm
