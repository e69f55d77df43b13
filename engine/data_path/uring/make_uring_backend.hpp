#pragma once

// The io_uring backend, where the build and the kernel have one.

#include "engine/data_path/data_path_backend.hpp"
#include "engine/data_path/path_backend.hpp"

#include <memory>

namespace qm {

// Null, with the reason in `note`, when no ring can be had.
std::unique_ptr<PathBackend> make_uring_backend(const PathParts& parts, RingRefusal& note);

}  // namespace qm
