#pragma once

namespace qm::test {

// Entries of /proc/self/fd and /proc/self/task (on Windows: the process's
// handles and threads); -1 when they cannot be counted.
int count_open_fds();
int count_threads();

}  // namespace qm::test
