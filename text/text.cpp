/*
 * Decodes, trims, repairs and encodes UTF-8 without any locale or library tables. Forward reading
 * rests on decode_at, which reports a code point or an invalid stretch together with the bytes it
 * covers; trimming from the right uses decode_ending_at, which finds a start byte and hands it to
 * the same decoder. The functions keep no state, and callers advance by the reported length, which
 * is at least 1, so their loops end.
 */
#include "text/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

struct Decoded {
    char32_t cp;
    std::size_t length;  // bytes used; for an invalid sequence, its maximal subpart
    bool valid;
};

// Decodes one code point at `pos` (which must be inside `s`).
Decoded decode_at(std::string_view s, std::size_t pos)
{
    const auto b0 = static_cast<std::uint8_t>(s[pos]);
    if (b0 < 0x80)
        return {b0, 1, true};

    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall to
    // the last branch, as do stray continuation bytes and F5..FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // no overlong forms
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;  // no overlong forms
        if (b0 == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {REPLACEMENT, 1, false};
    }

    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size())
            return {REPLACEMENT, i, false};
        const auto b = static_cast<std::uint8_t>(s[pos + i]);
        const std::uint8_t min = (i == 1) ? lo : 0x80;
        const std::uint8_t max = (i == 1) ? hi : 0xBF;
        // The offending byte is not counted, so it is decoded afresh: E2 82 41 gives an invalid
        // sequence of length 2, and then "A".
        if (b < min || b > max)
            return {REPLACEMENT, i, false};
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

// The valid code point that ends exactly at `end`, not reaching before `begin`.
std::optional<Decoded> decode_ending_at(std::string_view s, std::size_t begin, std::size_t end)
{
    for (std::size_t len = 1; len <= 4 && len <= end - begin; ++len) {
        const std::size_t start = end - len;
        const auto b = static_cast<std::uint8_t>(s[start]);
        if ((b & 0xC0) == 0x80)
            continue;  // continuation byte: look further back
        // Cutting at `end` keeps the decoder out of bytes already trimmed. The length must match
        // as well: for "A" followed by a stray 0x80, "A" decodes with length 1 where 2 is needed,
        // so nothing valid ends here.
        const Decoded d = decode_at(s.substr(0, end), start);
        if (d.valid && d.length == len)
            return d;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool is_unicode_space(char32_t cp) noexcept
{
    if (cp >= 0x09 && cp <= 0x0D)
        return true;
    if (cp >= 0x1C && cp <= 0x20)
        return true;
    if (cp < 0x85)
        return false;
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680)
        return true;
    if (cp >= 0x2000 && cp <= 0x200A)
        return true;
    return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string trim_unicode(std::string_view utf8)
{
    std::size_t begin = 0;
    std::size_t end = utf8.size();
    while (begin < end) {
        const Decoded d = decode_at(utf8.substr(0, end), begin);
        if (!d.valid || !is_unicode_space(d.cp))
            break;
        begin += d.length;
    }
    // A text of white space alone has begin == end by now, so this loop is skipped and the result
    // is empty.
    while (end > begin) {
        const auto d = decode_ending_at(utf8, begin, end);
        if (!d || !is_unicode_space(d->cp))
            break;
        end -= d->length;
    }
    return std::string(utf8.substr(begin, end - begin));
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    // Only a starting size: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded d = decode_at(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.length));
        } else {
            append_utf8(out, REPLACEMENT);
        }
        pos += d.length;
    }
    return out;
}

CodePoint first_code_point(std::string_view utf8)
{
    // Reads byte 0 unconditionally, hence the rule that the text must not be empty.
    const Decoded d = decode_at(utf8, 0);
    return {d.cp, d.length};
}

void append_utf8(std::string& out, char32_t cp)
{
    // Replaced before encoding, so that no input can put invalid UTF-8 into `out`.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = REPLACEMENT;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char ascii_lower(char c) noexcept
{
    // Bytes of multi-byte characters lie outside A..Z whether char is signed or not, so they pass
    // through.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

}  // namespace qm
