#pragma once

// Files the command reads whole (the token file, the allow and deny lists):
// opened by a UTF-8 name, read up to a bound, closed by their owner.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace qm::cli {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Why `utf8_path` could not be opened or read, from the error number.
// Windows refuses to open a directory as a file with "permission denied"; it
// is said as what it is, as on Linux (where the open succeeds and the read
// fails with EISDIR).
std::string open_error_text(const std::string& utf8_path, int error);

// What is in `file`, up to `max_bytes`: a file past that is not read on
// (too_large), and a read that failed gives its error number.
struct BoundedRead {
    std::string content;
    bool too_large = false;
    int error = 0;
};
BoundedRead read_bounded(std::FILE* file, std::size_t max_bytes);

}  // namespace qm::cli
