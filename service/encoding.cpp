/*
 * Encodes text for URLs, form fields and JSON bodies, and tidies base URLs and host names. The URL
 * encoders work byte by byte, so a character of several bytes becomes several %XX groups. The JSON
 * path works by code point instead: it repairs the UTF-8 first, then writes pure ASCII.
 */
#include "service/encoding.hpp"

#include <cstdint>

#include "text/text.hpp"

namespace qm {
namespace {

constexpr char HEX_UPPER[] = "0123456789ABCDEF";
constexpr char HEX_LOWER[] = "0123456789abcdef";

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
}

void append_percent(std::string& out, unsigned char c)
{
    // `c` must be unsigned: a negative char would index outside the digit table.
    out += '%';
    out += HEX_UPPER[c >> 4];
    out += HEX_UPPER[c & 0x0F];
}

void append_u_escape(std::string& out, char32_t unit)
{
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HEX_LOWER[(unit >> shift) & 0x0F];
}

// Reads one code point of valid UTF-8 (the decoder's output always is).
char32_t next_code_point(std::string_view s, std::size_t& pos)
{
    const auto b0 = static_cast<std::uint8_t>(s[pos++]);
    if (b0 < 0x80)
        return b0;
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    // The mask keeps the lead byte's value bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    char32_t cp = b0 & (0x3F >> extra);
    while (extra-- > 0)
        cp = (cp << 6) | (static_cast<std::uint8_t>(s[pos++]) & 0x3F);
    return cp;
}

}  // namespace

std::string strip_trailing_slashes(std::string_view url)
{
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return std::string(url);
}

std::string percent_encode_token(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        // The slash stays as it is here, while form_encode turns it into %2F.
        if (is_unreserved(c) || c == '/') {
            out += ch;
        } else {
            append_percent(out, c);
        }
    }
    return out;
}

std::string form_encode(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            append_percent(out, c);
        }
    }
    return out;
}

std::string json_escape_ascii(std::string_view utf8)
{
    // next_code_point checks neither bounds nor byte patterns, so it relies on this decoding
    // having replaced malformed input.
    const std::string text = decode_utf8_lossy(utf8);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
                append_u_escape(out, cp);
            } else if (cp > 0xFFFF) {
                const char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                out += static_cast<char>(cp);
            }
        }
    }
    return out;
}

std::string renewal_body(std::string_view token)
{
    // The escaping keeps a quote or backslash in the token from ending the JSON string early.
    return "{\"token\": \"" + json_escape_ascii(token) + "\"}";
}

std::string normalise_host_name(std::string_view host)
{
    // White space goes first, then the dots: " .example.com. " becomes "example.com", and a name
    // of dots alone becomes empty. `rest` points into `trimmed`, so the result is copied out.
    const std::string trimmed = trim_unicode(host);
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '.')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '.')
        rest.remove_suffix(1);
    return std::string(rest);
}

}  // namespace qm
