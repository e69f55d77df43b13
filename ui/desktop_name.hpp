#pragma once

// The one name the desktop knows the program by: its menu entry's file
// (quillmere-tunnel.desktop) and that entry's StartupWMClass, the window's
// class on X11 and its app id on Wayland. A dock matches a window to its
// entry, and so to its icon, by that name.

namespace qm {

inline constexpr const char* DESKTOP_NAME = "quillmere-tunnel";

// Gives the application that name, as its desktop file name (the Wayland app
// id) and as its application name (the X11 window class). Call it once the
// QApplication exists and before the first window is shown.
void take_desktop_name();

}  // namespace qm
