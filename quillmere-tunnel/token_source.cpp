/*
 * Fetches the token's text and, separately, judges whether a token file is too widely readable.
 * Loading settles on one stream, reads it to the end under a size cap, then strips the byte order
 * mark and blanks; failures come back as a UsageError. The warning looks only at the file's path
 * and mode bits, so it needs no loaded token and does not stop the run.
 */
#include "quillmere-tunnel/token_source.hpp"

#include "platform/file_permissions.hpp"
#include "platform/utf8_io.hpp"
#include "text/text.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace qm::cli {

namespace {

constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Why a file could not be opened. Windows refuses to open a directory as a
// file with "permission denied"; it is said as what it is, as on Linux (where
// the open succeeds and the read fails with EISDIR).
std::string open_error_text(const std::string& utf8_path, int error)
{
    std::error_code ec;
    // A path built from char8_t is taken as UTF-8 on every system; from plain char, Windows would
    // use its own code page.
    const std::u8string path(utf8_path.begin(), utf8_path.end());
    if (std::filesystem::is_directory(std::filesystem::path(path), ec))
        error = EISDIR;
    return std::strerror(error);
}

}  // namespace

std::variant<std::string, UsageError> load_token(const TokenSource& source, std::FILE* standard_input)
{
    if (source.kind == TokenSource::Kind::environment)
        return source.text;

    const bool from_stdin = source.text == "-";
    const std::string name = from_stdin ? "standard input" : "the token file " + source.text;
    // Stays empty for standard input, so the caller's stream is never closed here.
    std::unique_ptr<std::FILE, FileCloser> owned;
    std::FILE* file = standard_input;
    if (!from_stdin) {
        owned.reset(open_file(source.text, "rb"));
        if (!owned)
            return UsageError{"cannot read " + name + ": " + open_error_text(source.text, errno)};
        file = owned.get();
    }

    std::string content;
    char buffer[4096];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        content.append(buffer, n);
        // Checked after each block, so endless input ends too: 16 full blocks make exactly 65536
        // bytes and pass, and one byte more is refused.
        if (content.size() > MAX_TOKEN_FILE_BYTES)
            return UsageError{"no token: " + name + " is larger than " + std::to_string(MAX_TOKEN_FILE_BYTES) +
                              " bytes"};
        // A short block means end of file or an error; ferror below tells them apart.
        if (n < sizeof buffer)
            break;
    }
    if (std::ferror(file))
        return UsageError{"cannot read " + name + ": " + std::strerror(errno)};

    // Windows editors may start a UTF-8 file with a byte order mark; it is
    // no part of the token.
    if (content.starts_with(UTF8_BYTE_ORDER_MARK))
        content.erase(0, UTF8_BYTE_ORDER_MARK.size());
    std::string token = trim_unicode(content);
    if (token.empty())
        return UsageError{"no token: " + name + " holds only blanks"};
    return token;
}

std::optional<std::string> open_token_file_warning(const std::string& path, unsigned mode)
{
    // Mode 0640 leaves 040 and warns; 0600 leaves 0.
    if ((mode & 077) == 0)
        return std::nullopt;
    // The mask allows at most four octal digits, which fit with the terminating null.
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    return "warning: the token file " + path + " is open to its group or others (mode " + octal +
           "); only its owner should read it: chmod 600 " + path;
}

std::optional<std::string> token_file_warning(const TokenSource& source,
                                              const std::optional<std::string>& credentials_directory)
{
    if (source.kind != TokenSource::Kind::file || source.text == "-")
        return std::nullopt;
    if (credentials_directory && !credentials_directory->empty()) {
        std::string directory = *credentials_directory;
        // With the closing slash, a directory "/run/a" does not also match the file
        // "/run/ab/token".
        if (directory.back() != '/')
            directory += '/';
        if (source.text.starts_with(directory))
            return std::nullopt;
    }
    const auto mode = regular_file_permissions(source.text);
    if (!mode)
        return std::nullopt;
    return open_token_file_warning(source.text, *mode);
}

}  // namespace qm::cli
