/*
 * Reads an open file in blocks up to a bound, and words the errors of opening or reading one.
 */
#include "quillmere-tunnel/bounded_file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qm::cli {

std::string open_error_text(const std::string& utf8_path, int error)
{
    std::error_code ec;
    // As char8_t the bytes are taken as UTF-8; a plain std::string would be read in the Windows
    // code page.
    const std::u8string path(utf8_path.begin(), utf8_path.end());
    if (std::filesystem::is_directory(std::filesystem::path(path), ec))
        error = EISDIR;
    return std::strerror(error);
}

BoundedRead read_bounded(std::FILE* file, std::size_t max_bytes)
{
    BoundedRead read;
    char buffer[16384];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        read.content.append(buffer, n);
        // Tested after the append: exactly max_bytes passes, and content may run past the bound by
        // up to one buffer.
        if (read.content.size() > max_bytes) {
            read.too_large = true;
            return read;
        }
        // A short block means the end or an error; ferror tells which.
        if (n < sizeof buffer)
            break;
    }
    if (std::ferror(file))
        read.error = errno;
    return read;
}

}  // namespace qm::cli
