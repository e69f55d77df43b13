// Texts from elsewhere in a human line: nothing a terminal would act on gets
// through as it is, everything else does.

#include "quillmere-tunnel/visible_text.hpp"

#include <gtest/gtest.h>

namespace qm::cli {
namespace {

TEST(VisibleText, ControlsAreWrittenOutAndTheRestStays)
{
    using namespace std::string_literals;
    const struct {
        const char* name;
        // A std::string because the NUL case needs its length: the s suffix keeps all five bytes,
        // where a const char* would end after the a.
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain ASCII", "no such tunnel", "no such tunnel"},
        {"empty", "", ""},
        {"backslash and quotes stay", R"(C:\x "q" 'a')", R"(C:\x "q" 'a')"},
        {"letters of other scripts stay", "Tunnel \u00e4\u00df \u4e2d \U0001F600",
         "Tunnel \u00e4\u00df \u4e2d \U0001F600"},
        {"line breaks and tab", "a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
        {"escape sequence", "\x1b[2J\x1b]0;owned\x07", R"(\x1b[2J\x1b]0;owned\x07)"},
        {"NUL and backspace", "a\0b\bc"s, R"(a\x00b\x08c)"},
        {"DEL", "x\x7fy", R"(x\x7fy)"},
        {"C1 controls", "\u0085next\u009b31m\u0080", R"(\u0085next\u009b31m\u0080)"},
        {"line and paragraph separators", "a\u2028b\u2029", R"(a\u2028b\u2029)"},
        {"bidirectional controls", "\u202eevil\u202c \u2066x\u2069 \u200e\u200f\u061c",
         R"(\u202eevil\u202c \u2066x\u2069 \u200e\u200f\u061c)"},
        {"neighbours of the escaped stay", "\u00a0\u200d\u2027\u202f\u2065\u206a",
         "\u00a0\u200d\u2027\u202f\u2065\u206a"},
        {"bytes that are not UTF-8", "a\xff\xc3(\xe2\x82", R"(a\xff\xc3(\xe2\x82)"},
        {"overlong and surrogate forms", "\xc0\x8a\xed\xa0\x80", R"(\xc0\x8a\xed\xa0\x80)"},
        {"a raw C1 byte is not a control", "\x9b", R"(\x9b)"},
    };
    // A failed row does not stop the loop, so the name tells which rows failed.
    for (const auto& c : cases)
        EXPECT_EQ(visible_text(c.text), c.shown) << c.name;
}

// The C1 range and its neighbours, each on its own: DEL before it is a C0
// escape, U+00A0 after it is a letter of the text.
TEST(VisibleText, EveryC1ControlIsEscapedUpToItsLastOne)
{
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"\x7f", R"(\x7f)"},     {"\u0080", R"(\u0080)"},
        {"\u0081", R"(\u0081)"}, {"\u0085", R"(\u0085)"},
        {"\u009b", R"(\u009b)"}, {"\u009e", R"(\u009e)"},
        {"\u009f", R"(\u009f)"}, {"\u00a0", "\u00a0"},
        {"\u00a1", "\u00a1"},    {"a\u009fb\u009f", R"(a\u009fb\u009f)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visible_text(c.text), c.shown) << c.shown;
    EXPECT_EQ(program_message("bad \u009f\x1b[0m"), R"(quillmere-tunnel: bad \u009f\x1b[0m)");
}

}  // namespace
}  // namespace qm::cli
