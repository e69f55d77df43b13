/*
 * Asks stat, which follows symbolic links, and keeps the low twelve mode bits of a regular file.
 */
#include "platform/file_permissions.hpp"

#include <sys/stat.h>

namespace qm {

std::optional<unsigned> regular_file_permissions(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return static_cast<unsigned>(status.st_mode) & 07777;
}

}  // namespace qm
