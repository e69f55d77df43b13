#pragma once

// Helpers shared by the fuzz targets: a property check that stops the run
// (libFuzzer records the input as a crash), an input reader, and a UTF-8
// validator written apart from the code under test, so a wrong decoder is
// not judged by itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "property violated: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace qm::fuzz {

// Takes pieces off the front of the fuzzer's input; short input gives zeros
// and empty pieces, never a read past the end.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    std::uint8_t byte()
    {
        if (rest_.empty())
            return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }

    std::string_view bytes(std::size_t n)
    {
        const auto piece = rest_.substr(0, n);
        rest_.remove_prefix(piece.size());
        return piece;
    }

    // One length byte, then that many bytes.
    std::string_view short_piece() { return bytes(byte()); }

    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no
// surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<std::uint8_t>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        if ((b0 & 0xE0) == 0xC0) {
            n = 1, cp = b0 & 0x1F, min = 0x80;
        }
        else if ((b0 & 0xF0) == 0xE0) {
            n = 2, cp = b0 & 0x0F, min = 0x800;
        }
        else if ((b0 & 0xF8) == 0xF0) {
            n = 3, cp = b0 & 0x07, min = 0x10000;
        }
        else {
            return false;
        }
        if (s.size() - i <= n)
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto b = static_cast<std::uint8_t>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

inline bool is_ascii(std::string_view s)
{
    for (const char c : s)
        if (static_cast<std::uint8_t>(c) >= 0x80)
            return false;
    return true;
}

}  // namespace qm::fuzz
