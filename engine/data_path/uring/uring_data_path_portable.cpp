#include "engine/data_path/uring/make_uring_backend.hpp"
#include "engine/run/engine_texts.hpp"

// Where io_uring is not to be had (another platform, or a build without
// liburing): the data path stays on its readiness backend.

namespace qm {

std::unique_ptr<PathBackend> make_uring_backend(const PathParts&, bool, RingRefusal& note)
{
    note = {std::string(engine_text::IO_URING_NOT_BUILT), 0};
    return nullptr;
}

}  // namespace qm
