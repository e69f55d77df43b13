// How answers are read: the "set" rule, port conversion, the JSON body rules.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "service/json_rules.hpp"
#include "service/messages.hpp"
#include "service/service_error.hpp"

namespace qm {
namespace {

using nlohmann::json;

// Turns a call's result into text that can be compared: the ServiceError's message, or a marker
// when nothing was thrown. Other exception types pass through and fail the test.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ServiceError& e) {
        return e.what();
    }
    return "<no error>";
}

// Zeros of either number kind and empty texts, arrays and objects count as not set. Content is not
// looked into: the text "0", a single blank, [0] and an object holding just a null are all set.
// 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit number but not a signed one.
TEST(JsonRules, IsSet) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"null", false}, {"false", false}, {"0", false},      {"0.0", false}, {"-0.0", false},
        {"\"\"", false}, {"[]", false},    {"{}", false},     {"true", true}, {"1", true},
        {"-1", true},    {"0.5", true},    {"\"0\"", true},   {"\" \"", true}, {"[0]", true},
        {"{\"a\": null}", true}, {"18446744073709551615", true},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_set(json::parse(text)), expected);
    }
}

// White space is stripped from both ends, then at most one sign and plain decimal digits may
// remain. Leading zeros do not mean octal: "000080" is 80. A text with nothing left after
// stripping gives nullopt, not 0.
TEST(JsonRules, IntegerTexts) {
    const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
        {"30001", 30001},
        {"  30001\t", 30001},
        {"\xC2\xA0" "53640\xE3\x80\x80", 53640},   // any Unicode white space around it
        {"+7", 7},
        {"-7", -7},
        {"-0", 0},
        {"000080", 80},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"1_000", std::nullopt},                     // our choice: no digit grouping
        {"\xD9\xA3", std::nullopt},                  // our choice: ASCII digits only (U+0663)
        {"\xEF\xBC\x91", std::nullopt},              // fullwidth 1
        {"12a", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_integer_text(text), expected);
    }
    // Beyond the integer range the value saturates; it still fails any port range test.
    EXPECT_GT(parse_integer_text("99999999999999999999999999").value_or(0), 65535);
    EXPECT_LT(parse_integer_text("-99999999999999999999999999").value_or(0), 1);
}

// Values that are not set become 0, numbers lose their fraction toward zero (-3.7 gives -3), and
// texts follow the integer text rules. So the number 1e2 is 100 while the text "1e2" fails, and ""
// is 0 while " " fails, because a blank text is set but holds no digits.
TEST(JsonRules, PortConversion) {
    struct PortCase {
        const char* value;
        std::optional<long long> expected;  // nullopt: the conversion fails
    };
    const std::vector<PortCase> cases = {
        {"null", 0},          {"false", 0},        {"0", 0},           {"\"\"", 0},
        {"[]", 0},            {"{}", 0},           {"true", 1},        {"30001", 30001},
        {"30001.99", 30001},  {"-3.7", -3},        {"0.5", 0},         {"\"30001\"", 30001},
        {"\" 0042 \"", 42},   {"1e2", 100},        {"\"1e2\"", std::nullopt},
        {"\"3.0\"", std::nullopt}, {"[1]", std::nullopt}, {"{\"a\": 1}", std::nullopt},
        {"\" \"", std::nullopt},   {"\"x\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const json value = json::parse(c.value);
        if (c.expected) {
            EXPECT_EQ(convert_port(value, "port"), *c.expected);
        } else {
            // The field name given to the conversion has to come back in the message.
            EXPECT_EQ(message_of([&] { convert_port(value, "local_port"); }), msg::port_not_integer("local_port"));
        }
    }
    // Out-of-range numbers only have to land outside 1..65535.
    EXPECT_GT(convert_port(json::parse("1e300"), "port"), 65535);
    // Too large for 64 bits, so the JSON parser holds it as a floating-point number.
    EXPECT_GT(convert_port(json::parse("99999999999999999999999"), "port"), 65535);
    EXPECT_LT(convert_port(json::parse("-1e300"), "port"), 1);
    // JSON text cannot express infinity or NaN, so these values are built directly. Unlike 1e300,
    // which converts to something out of range, they are conversion errors.
    EXPECT_EQ(message_of([] { convert_port(json(std::numeric_limits<double>::infinity()), "port"); }),
              msg::port_not_integer("port"));
    EXPECT_EQ(message_of([] { convert_port(json(std::numeric_limits<double>::quiet_NaN()), "port"); }),
              msg::port_not_integer("port"));
}

// A text comes out bare, without its quotes. Other kinds are written as JSON without blanks, so
// [1, "a"] becomes [1,"a"].
TEST(JsonRules, ErrorTextOfOtherKindsIsCompactJson) {
    EXPECT_EQ(error_text(json::parse("\"Token expired\"")), "Token expired");
    EXPECT_EQ(error_text(json::parse("42")), "42");
    EXPECT_EQ(error_text(json::parse("true")), "true");
    EXPECT_EQ(error_text(json::parse("[1, \"a\"]")), "[1,\"a\"]");
    EXPECT_EQ(error_text(json::parse("{\"code\": 7}")), "{\"code\":7}");
}

// Outside answers may nest as deep as their size allows; the text must come
// out cut, without recursing once per level.
TEST(JsonRules, ErrorTextIsCutToFitADialog) {
    const std::string ellipsis(msg::ELLIPSIS);
    // Gives 2 * depth characters, so depth 150 makes exactly 300, the longest text that stays
    // whole.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The string constructor repeats a single char; a multi-byte sequence needs this loop.
    const auto repeated = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string name;
        std::string json_text;
        std::string expected;
    };
    // A cut result holds 299 code points plus the ellipsis, 300 in total. nested(151) has 302
    // characters and keeps 151 opening and 148 closing brackets. With the three-character group,
    // 101 repeats make 303 code points; the cut keeps 99 groups (297) and two characters of the
    // next.
    const std::vector<Case> cases = {
        {"exactly the limit stays whole", nested(150), nested(150)},
        {"one over is cut", nested(151), std::string(151, '[') + std::string(148, ']') + ellipsis},
        {"deep nesting", nested(300'000), std::string(299, '[') + ellipsis},
        {"keys and escapes", R"({"a\"b":{"c":[1,"x\n"]},"d":null})", R"({"a\"b":{"c":[1,"x\n"]},"d":null})"},
        // Code points are counted, not bytes, and a cut never splits one.
        {"multi-byte text", "[\"" + repeated("\xC3\xA9", 400) + "\"]", "[\"" + repeated("\xC3\xA9", 297) + ellipsis},
        // A text is cut at the same length, on a code-point boundary.
        {"long text as a plain error", "\"" + std::string(1000, 'x') + "\"", std::string(299, 'x') + ellipsis},
        {"text of exactly the limit", "\"" + std::string(300, 'x') + "\"", std::string(300, 'x')},
        {"text one over the limit", "\"" + std::string(301, 'x') + "\"", std::string(299, 'x') + ellipsis},
        {"text of four-byte code points", "\"" + repeated("\xF0\x9F\x98\x80", 301) + "\"",
         repeated("\xF0\x9F\x98\x80", 299) + ellipsis},
        {"text of mixed widths", "\"" + repeated("a\xC3\xA9\xE2\x82\xAC", 101) + "\"",
         repeated("a\xC3\xA9\xE2\x82\xAC", 99) + "a\xC3\xA9" + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json value = json::parse(c.json_text);
        EXPECT_EQ(error_text(value), c.expected);
        // For a text, both functions have to agree; the other kinds have no plain string to hand
        // to capped_text.
        if (value.is_string()) {
            EXPECT_EQ(capped_text(value.get<std::string>()), c.expected);
        }
    }
}

TEST(JsonRules, BodyParsing) {
    struct BodyCase {
        std::string body;
        std::string expected;  // the value's dump, or the failure message
    };
    const std::string not_json(msg::NOT_JSON);
    const std::string not_object(msg::NOT_AN_OBJECT);
    // The two messages split the failures: text that does not parse gives NOT_JSON, while a
    // well-formed value of another kind, such as [] or 42, gives NOT_AN_OBJECT.
    const std::vector<BodyCase> cases = {
        {"{\"ok\": true}", "{\"ok\":true}"},
        {" \r\n\t{\"ok\": 1}\n ", "{\"ok\":1}"},
        {"{\"a\": {\"p\": 1, \"p\": 2}, \"a\": {\"p\": 3}}", "{\"a\":{\"p\":3}}"},  // the last counts
        {"{\"e\": \"bad \xFF byte\"}", "{\"e\":\"bad \xEF\xBF\xBD byte\"}"},  // repaired, not rejected
        {"   ", not_json},
        {" \xEF\xBB\xBF{}", not_json},                            // a byte-order mark anywhere
        {"{\"e\": \"\\ud800\"}", not_json},                        // a lone surrogate escape
        {"{\"ok\": true}{}", not_json},
        {"{'ok': true}", not_json},
        {"{\"ok\": NaN}", not_json},
        {"{\"ok\": Infinity}", not_json},
        {"{\"ok\": true,}", not_json},
        {"{\"ok\": tru}", not_json},
        {"[]", not_object},
        {"\"ok\"", not_object},
        {"null", not_object},
        {"42", not_object},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string got;
        try {
            // dump() throws on invalid UTF-8 by default, so the bad byte must already have been
            // replaced during parsing.
            got = parse_json_object(c.body).dump();
        } catch (const ServiceError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(JsonRules, EveryPrefixOfAValidBodyFailsCleanly) {
    // Mixes nesting, a fraction, an exponent, characters of two, three and four bytes, and a
    // surrogate pair written as escapes, so that the cuts below fall inside each of them.
    const std::string body =
        "{\"ok\": true, \"tunnel\": {\"port\": \"30001\", \"local_port\": 53640.5}, "
        "\"note\": \"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\u00e9 \\ud83d\\ude00\", \"list\": [1, -2e3, null]}";
    // If the whole body did not parse, the failures of its prefixes would prove nothing.
    ASSERT_NO_THROW(parse_json_object(body));
    // Starts with the empty body and stops one byte short of the whole. The last byte is the
    // closing brace, so each prefix is incomplete.
    for (std::size_t n = 0; n < body.size(); ++n) {
        SCOPED_TRACE(n);
        // Set anew on each pass, so a prefix that parses shows up as a mismatch instead of keeping
        // the previous message.
        std::string got = "<no error>";
        try {
            parse_json_object(body.substr(0, n));
        } catch (const ServiceError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, msg::NOT_JSON);
    }
}

}  // namespace
}  // namespace qm
