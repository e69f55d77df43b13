// Pure helpers of the service client: trimming, UTF-8 repair, ASCII lower-casing
// and the three encodings that put the token and the host name on the wire.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/encoding.hpp"
#include "text/text.hpp"

namespace qm {
namespace {

std::string utf8(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

const std::string FFFD = "\xEF\xBF\xBD";

struct Case {
    std::string input;
    std::string expected;
};

TEST(TrimUnicode, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
    const std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85,
                                          0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                          0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t cp : spaces) {
        SCOPED_TRACE(static_cast<unsigned>(cp));
        EXPECT_TRUE(is_unicode_space(cp));
        EXPECT_EQ(trim_unicode(utf8(cp) + utf8(cp) + "tok en" + utf8(cp)), "tok en");
    }
}

TEST(TrimUnicode, KeepsEverythingElse) {
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", "abc"},
        {"  \t\n", ""},
        {" a b ", "a b"},                                       // inner blanks stay
        {"\xC2\xA0" "token\xE3\x80\x80", "token"},               // U+00A0 ... U+3000
        {"\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B"},  // U+200B is no white space
        {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},               // nor is U+180E
        {"\xEF\xBB\xBF" "x ", "\xEF\xBB\xBF" "x"},               // nor U+FEFF
        {"\x01x\x7F", "\x01x\x7F"},                              // other controls stay
        {" \xFF ", "\xFF"},                                      // invalid bytes end the trim
        {" \xC2", "\xC2"},                                       // a truncated U+00A0 is not U+00A0
        {"\xA0x\xA0", "\xA0x\xA0"},                              // a lone continuation byte neither
        {"\xC2\xA0\xC2\xA0", ""},
        {"tok \x80", "tok \x80"},                  // a stray byte after a space ends the trim
        {"x\xC2\xA0\xA0", "x\xC2\xA0\xA0"},        // and one after a multi-byte space too
        {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},  // U+3000 followed by a stray byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trim_unicode(c.input), c.expected);
    }
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", FFFD},
        {"a\x80\x80z", "a" + FFFD + FFFD + "z"},                   // lone continuation bytes
        {"\xC3", FFFD},                                           // truncated at the end
        {"\xE2\x82", FFFD},
        {"\xF0\x9F\x98", FFFD},
        {"\xE2\x82x", FFFD + "x"},                                // truncated inside
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", FFFD + "\xF0\x9F\x98\x80"},
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},                     // a surrogate
        {"\xED\xBF\xBF", FFFD + FFFD + FFFD},
        {"\xC0\xAF", FFFD + FFFD},                                // overlong
        {"\xE0\x80\xAF", FFFD + FFFD + FFFD},
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},          // above U+10FFFF
        {"\xF5\x80", FFFD + FFFD},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                 // U+10FFFF itself is fine
        // The Unicode standard's own example (table 3-8).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + FFFD + FFFD + FFFD + "b" + FFFD + "c" + FFFD + FFFD + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
    }
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
    const std::vector<Case> cases = {
        {"", ""},
        {"Host.EXAMPLE:8080", "host.example:8080"},
        {"AZaz09", "azaz09"},
        // The neighbours of A-Z and a-z.
        {"@[`{", "@[`{"},
        // UTF-8 bytes stay as they are: "ÄÖ" and U+212A KELVIN SIGN.
        {"\xC3\x84\xC3\x96", "\xC3\x84\xC3\x96"},
        {"\xE2\x84\xAA", "\xE2\x84\xAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ascii_lower(c.input), c.expected);
    }
}

TEST(Encoding, StatusTokenKeepsOnlyUnreservedAndSlash) {
    const std::vector<Case> cases = {
        {"abcXYZ019_.-~/", "abcXYZ019_.-~/"},
        {"a b", "a%20b"},
        {"a/b", "a/b"},
        {"\xC3\xA9", "%C3%A9"},                         // two escapes for a two-byte character
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
        {"?&=+#%", "%3F%26%3D%2B%23%25"},
        {"\"\\\t:@!*'()", "%22%5C%09%3A%40%21%2A%27%28%29"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(percent_encode_token(c.input), c.expected);
    }
}

TEST(Encoding, FormEncodingUsesPlusAndEncodesSlash) {
    const std::vector<Case> cases = {
        {"tunnel.quillmere.net", "tunnel.quillmere.net"},
        {"a b", "a+b"},
        {"a/b", "a%2Fb"},
        {"a+b", "a%2Bb"},
        {"_.-~", "_.-~"},
        {"\xC3\xA9", "%C3%A9"},
        {"&=?#", "%26%3D%3F%23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(form_encode(c.input), c.expected);
    }
}

TEST(Encoding, JsonEscapingIsAsciiWithLowerCaseEscapes) {
    const std::vector<Case> cases = {
        {"plain/slash", "plain/slash"},
        {"q\"t\tx", "q\\\"t\\tx"},
        {"back\\slash", "back\\\\slash"},
        {"\b\f\n\r", "\\b\\f\\n\\r"},
        {std::string("\x00\x01\x1F", 3), "\\u0000\\u0001\\u001f"},
        {"\x7F", "\\u007f"},
        {"\xC3\xA9", "\\u00e9"},
        {"\xE2\x82\xAC", "\\u20ac"},
        {"\xEF\xBF\xBF", "\\uffff"},
        {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"},               // surrogate pair above U+FFFF
        {"\xF4\x8F\xBF\xBF", "\\udbff\\udfff"},
        {"~ ", "~ "},
        {"bad\xFF", "bad\\ufffd"},                              // invalid input cannot leak raw
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(json_escape_ascii(c.input), c.expected);
    }
    EXPECT_EQ(renewal_body("a\"b"), "{\"token\": \"a\\\"b\"}");
}

TEST(Encoding, HostNameNormalisation) {
    const std::vector<Case> cases = {
        {"tunnel.quillmere.net", "tunnel.quillmere.net"},
        {"tunnel.quillmere.net.", "tunnel.quillmere.net"},
        {" \t.host.\xC2\xA0", "host"},
        {". host .", " host "},                                // blanks inside the dots stay
        {"\xE3\x80\x80..a.b..\xE3\x80\x80", "a.b"},
        {"a . b", "a . b"},
        {"", ""},
        {"   ", ""},
        {"...", ""},
        {" . . ", " "},
        {".\xE3\x80\x80.", "\xE3\x80\x80"},
        {"\xE3\x80\x80.\xE3\x80\x80", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalise_host_name(c.input), c.expected);
    }
}

TEST(Encoding, TrailingSlashesOfTheBaseUrl) {
    const std::vector<Case> cases = {
        {"https://h", "https://h"},
        {"https://h/", "https://h"},
        {"https://h/api///", "https://h/api"},
        {"https://h/a/b", "https://h/a/b"},
        {"///", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(strip_trailing_slashes(c.input), c.expected);
    }
}

}  // namespace
}  // namespace qm
