#pragma once

// The io_uring backend, where the build and the kernel have one.

#include "engine/data_path/data_path_backend.hpp"
#include "engine/data_path/path_backend.hpp"

#include <memory>

namespace qm {

// Null, with the reason in `note`, when no ring can be had. `udp_offload`:
// segmented sends toward the relay and coalesced receives from it, where the
// kernel takes them.
std::unique_ptr<PathBackend> make_uring_backend(const PathParts& parts, bool udp_offload, RingRefusal& note);

}  // namespace qm
