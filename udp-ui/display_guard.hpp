#pragma once

namespace qm {

// Call before creating the QApplication. Without a display Qt would print
// several lines and abort; instead the program says so in one line and ends
// with status 1. Other startup messages are passed on unchanged once the
// application exists (see display_guard_release).
void display_guard_install();
void display_guard_release();

}  // namespace qm
