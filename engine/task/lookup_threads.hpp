#pragma once

// Threads for a blocking call that nothing can interrupt: a name lookup
// (getaddrinfo cannot be cancelled). Whoever starts one does not wait for it,
// so that a slow resolver never holds up a run or its stop. But no such thread
// may still run when `main` returns, where it would race the static
// destructors of the libraries it calls into. So every one is kept here,
// joinable: the program's end joins them with a bound (through
// TunnelRunner::wait_for_worker), and a program that cannot wait that long
// ends with quick_exit, which runs no destructors. A program that never asks
// is covered too: whatever still runs is joined when the program's static
// objects are destroyed, before the C++ runtime's own.

#include <functional>

namespace qm {

// Runs `work` on a thread of its own; the thread holds only what `work`
// holds. Throws std::system_error when no thread can be had.
void start_lookup_thread(std::function<void()> work);

// Waits up to `seconds` for every thread started above to end, and joins
// them. True when none runs any more.
bool join_lookup_threads(double seconds);

}  // namespace qm
