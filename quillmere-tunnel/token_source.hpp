#pragma once

// The token of a run, from where the command line says.

#include "quillmere-tunnel/options.hpp"

#include <cstdio>
#include <string>
#include <variant>

namespace qm::cli {

// The largest token file read; a token is a short text.
inline constexpr std::size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;

// QM_TOKEN's text as it is, or the named file (`standard_input` for "-")
// read whole and trimmed of Unicode white space at both ends. A file that
// cannot be read, is larger than MAX_TOKEN_FILE_BYTES or holds only blanks
// is a usage error.
std::variant<std::string, UsageError> load_token(const TokenSource& source, std::FILE* standard_input);

}  // namespace qm::cli
