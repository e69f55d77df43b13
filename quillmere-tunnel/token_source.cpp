#include "quillmere-tunnel/token_source.hpp"

#include "platform/file_permissions.hpp"
#include "platform/utf8_io.hpp"
#include "quillmere-tunnel/bounded_file.hpp"
#include "text/text.hpp"

#include <cerrno>
#include <cstring>

namespace qm::cli {

namespace {

constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

std::variant<std::string, UsageError> load_token(const TokenSource& source, std::FILE* standard_input)
{
    if (source.kind == TokenSource::Kind::environment)
        return source.text;

    const bool from_stdin = source.text == "-";
    const std::string name = from_stdin ? "standard input" : "the token file " + source.text;
    FilePtr owned;
    std::FILE* file = standard_input;
    if (!from_stdin) {
        owned.reset(open_file(source.text, "rb"));
        if (!owned)
            return UsageError{"cannot read " + name + ": " + open_error_text(source.text, errno)};
        file = owned.get();
    }

    BoundedRead read = read_bounded(file, MAX_TOKEN_FILE_BYTES);
    if (read.too_large)
        return UsageError{"no token: " + name + " is larger than " + std::to_string(MAX_TOKEN_FILE_BYTES) + " bytes"};
    if (read.error != 0)
        return UsageError{"cannot read " + name + ": " + std::strerror(read.error)};
    std::string& content = read.content;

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
