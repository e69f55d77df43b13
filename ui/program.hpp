#pragma once

// The program's life around the window: show it, run the event loop until the
// window has been destroyed, then make sure a tunnel worker cannot outlive
// the program in a messy way.

class QApplication;

namespace qm {

class App;
class TunnelRunner;

// Takes ownership of `window` (it destroys itself on close). Returns the exit
// status, or does not return at all when a worker is still busy (see
// finish_runner).
int run_until_closed(QApplication& application, App* window);

// After the window is gone: a worker still alive is asked to stop and given
// two seconds to finish; then `status` is returned. One that is still busy
// then (a start-up or renewal request runs to its own time-out) must not race
// the static destructors of a normal exit, so the process ends at once with
// `status` instead.
int finish_runner(TunnelRunner& runner, int status);

}  // namespace qm
