#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// True for every code point that Unicode gives the White_Space property, and
// for the separators U+001C..U+001F (file, group, record and unit), which
// trimming removes too.
bool is_unicode_space(char32_t cp) noexcept;

// Removes white space (as is_unicode_space decides) from both ends of a UTF-8
// text. Bytes that are not valid UTF-8 are never removed; they end the trim.
std::string trim_unicode(std::string_view utf8);

// Decodes bytes as UTF-8 and returns valid UTF-8: every maximal invalid
// subpart becomes one U+FFFD (the WHATWG / Unicode "best practice" count).
std::string decode_utf8_lossy(std::string_view bytes);

// The code point at the start of a UTF-8 text (not empty) and its length in
// bytes; an invalid sequence gives U+FFFD and the length of its maximal
// subpart, as decode_utf8_lossy counts it.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
CodePoint first_code_point(std::string_view utf8);

// Appends the UTF-8 form of a code point (surrogates and values above
// U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// ASCII letters A-Z become a-z; every other byte, UTF-8 ones included, stays
// as it is. For texts whose rules are ASCII-only: URL hosts and schemes,
// header names, number words.
char ascii_lower(char c) noexcept;
std::string ascii_lower(std::string_view text);

}  // namespace qm
