#pragma once

// Every session of a tunnel is a socket, so a desktop session's default of
// 1,024 descriptors would cap a tunnel at about a thousand peers. The program
// lifts its soft limit to the hard limit at start, as network runtimes do.

#include <cstddef>
#include <cstdint>

namespace qm {

// Raises the soft RLIMIT_NOFILE limit to the hard one. Gives the soft limit
// in force afterwards (unchanged when it cannot be raised; 0 when it cannot
// even be read). Never fails: a program that cannot raise it runs with what
// it has.
std::uint64_t raise_descriptor_limit() noexcept;

// The soft limit in force: the most descriptors a process may hold; 0 when
// there is none to keep to (or it cannot be read).
std::size_t soft_descriptor_limit() noexcept;

}  // namespace qm
