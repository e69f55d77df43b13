#include "quillmere-tunnel/visible_text.hpp"

#include <cstdio>
#include <optional>

namespace qm::cli {

namespace {

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes
};

// The code point at the start of `text`, or nothing when its first bytes are
// not a valid UTF-8 sequence (overlong forms and surrogates included).
std::optional<CodePoint> decode_one(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return CodePoint{lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this length; C0 AF decodes to 0x2F, below 0x80, and is refused
    // as overlong.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length)
        return std::nullopt;
    // Each continuation byte adds six bits: E2 80 AE goes from 0x2 to 0x80 to 0x202E.
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return CodePoint{value, length};
}

bool is_hidden_format(char32_t cp)
{
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escape(std::string& out, const char* format, unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

}  // namespace

std::string visible_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto cp = decode_one(text);
        if (!cp) {
            // Only one byte is given up, so decoding resumes at the next: E2 followed by "A"
            // becomes "\xe2A", and the "A" is kept.
            append_escape(out, "\\x%02x", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = cp->value;
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            append_escape(out, "\\x%02x", static_cast<unsigned>(c));
        else if ((c >= 0x80 && c <= 0x9F) || is_hidden_format(c))
            append_escape(out, "\\u%04x", static_cast<unsigned>(c));
        else
            out.append(text.substr(0, cp->length));
        text.remove_prefix(cp->length);
    }
    return out;
}

std::string json_visible(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    while (!json.empty()) {
        const auto cp = decode_one(json);
        const std::size_t length = cp ? cp->length : 1;
        if (cp && (cp->value == 0x7F || (cp->value >= 0x80 && cp->value <= 0x9F) || is_hidden_format(cp->value)))
            append_escape(out, "\\u%04x", static_cast<unsigned>(cp->value));
        else
            out.append(json.substr(0, length));
        json.remove_prefix(length);
    }
    return out;
}

std::string program_message(std::string_view message)
{
    return "quillmere-tunnel: " + visible_text(message);
}

}  // namespace qm::cli
