#pragma once

// The token of a run, from where the command line says.

#include "quillmere-tunnel/options.hpp"

#include <cstdio>
#include <optional>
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

// The warning for a token file that its group or others may access (any of
// the permission bits 077 set in `mode`), as ssh warns of a key file; nothing
// for a file only its owner may use.
std::optional<std::string> open_token_file_warning(const std::string& path, unsigned mode);

// That warning for the file the source names, as it is now; nothing for
// QM_TOKEN, standard input, anything but a regular file (a pipe holds no
// stored token), a file that cannot be examined (reading it will say why), a
// file in `credentials_directory` (systemd's CREDENTIALS_DIRECTORY, where
// systemd alone decides who may read, with an access list whose mask shows as
// the group's bits), and any file on Windows, which has no mode bits.
std::optional<std::string> token_file_warning(const TokenSource& source,
                                              const std::optional<std::string>& credentials_directory);

}  // namespace qm::cli
