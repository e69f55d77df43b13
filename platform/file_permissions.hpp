#pragma once

// Who may read a file, as far as the system's mode bits say.

#include <optional>
#include <string>

namespace qm {

// The permission bits (07777) of the regular file at the UTF-8 `path`;
// nothing for anything else, a file that cannot be examined, or a system
// whose mode bits do not say who may read (Windows, where access lists do).
std::optional<unsigned> regular_file_permissions(const std::string& path);

}  // namespace qm
