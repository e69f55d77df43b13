#include "platform/file_permissions.hpp"

namespace qm {

// The C runtime's mode bits are made up from the read-only flag (0666 or
// 0444 for every file) and would warn about every token file.
std::optional<unsigned> regular_file_permissions(const std::string&)
{
    return std::nullopt;
}

}  // namespace qm
