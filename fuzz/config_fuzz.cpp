// The readers of configuration and of texts from outside: the float syntax
// of the environment's numbers, the base URL, local host and public host,
// the checks before a run and how their messages show a value, the port
// texts of the status answer, the Unicode trimming and the lossy UTF-8
// decoding. The whole input is the text every reader gets.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "service/json_rules.hpp"
#include "service/service_error.hpp"
#include "service/url_check.hpp"
#include "settings/run_config.hpp"
#include "settings/setting_checks.hpp"
#include "text/text.hpp"

using namespace qm;
using qm::fuzz::is_valid_utf8;

namespace {

// White space of several widths: ASCII, U+0085, U+3000, U+2029.
constexpr std::string_view LEADING_SPACE = " \t\xC2\x85\xE3\x80\x80";
constexpr std::string_view TRAILING_SPACE = "\xE2\x80\xA9\n ";

// Two absent values match and so do two NaNs, which == alone would call different; for other
// numbers == decides, so 0.0 matches -0.0.
bool same_number(std::optional<double> a, std::optional<double> b)
{
    if (a.has_value() != b.has_value())
        return false;
    // Both sides are known to agree on having a value here, so this one test makes the
    // dereferences below valid for a and b alike.
    if (!a)
        return true;
    if (std::isnan(*a) || std::isnan(*b))
        return std::isnan(*a) && std::isnan(*b);
    return *a == *b;
}

void check_text(std::string_view text)
{
    const std::string decoded = decode_utf8_lossy(text);
    FUZZ_CHECK(is_valid_utf8(decoded));
    // Decoding may change only malformed input; well-formed text must come back byte for byte.
    if (is_valid_utf8(text))
        FUZZ_CHECK(decoded == text);
    // At most one U+FFFD (3 bytes) per input byte.
    FUZZ_CHECK(decoded.size() <= 3 * text.size());

    const std::string trimmed = trim_unicode(text);
    FUZZ_CHECK(trimmed.size() <= text.size());
    // Trimming must finish in one pass, and the next check requires its result to be one unbroken
    // piece of the input. An all-space input gives an empty piece, which find locates at 0.
    FUZZ_CHECK(trim_unicode(trimmed) == trimmed);
    FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
    FUZZ_CHECK(trim_unicode(std::string(LEADING_SPACE) + std::string(text) + std::string(TRAILING_SPACE)) ==
               trimmed);
}

void check_float(std::string_view text)
{
    const auto value = parse_decimal_float(text);
    // Space around a number must not matter, whether trimmed beforehand or added on both sides; a
    // text that is no number must stay none.
    FUZZ_CHECK(same_number(parse_decimal_float(trim_unicode(text)), value));
    FUZZ_CHECK(same_number(
        parse_decimal_float(std::string(LEADING_SPACE) + std::string(text) + std::string(TRAILING_SPACE)),
        value));
    if (value) {
        FUZZ_CHECK(!trim_unicode(text).empty());
        // The shortest round-trip form of the value reads back as the value.
        char printed[64];
        // Seventeen significant digits identify any double exactly, and the longest such text fits
        // easily in 64 bytes. Infinities and NaN are printed as words, so a parser that returns
        // them must also read those words.
        std::snprintf(printed, sizeof printed, "%.17g", *value);
        FUZZ_CHECK(same_number(parse_decimal_float(printed), value));
    }

    const std::optional<std::string> raw{std::string(text)};
    try {
        const double hello = hello_interval_from(raw);
        FUZZ_CHECK(hello >= MIN_HELLO_INTERVAL);
        // Only a text of no bytes counts as unset. Should the parser return NaN,
        // hello_interval_floor has to turn it into a real number, since a NaN interval would fail
        // both this check and the minimum.
        FUZZ_CHECK(text.empty() ? hello == DEFAULT_HELLO_INTERVAL : value && hello == hello_interval_floor(*value));
    }
    catch (const ConfigError& error) {
        // A single space lands here: it is not empty, yet it holds no number, so it must be
        // refused and not replaced by the default.
        FUZZ_CHECK(!text.empty() && !value);
        FUZZ_CHECK(std::string_view(error.what()).starts_with("QM_HELLO_INTERVAL is not a number: '"));
        FUZZ_CHECK(is_valid_utf8(error.what()));
    }

    // This reader reports a bad number in its result and does not throw. Unlike the hello
    // interval, an accepted value passes through with no floor; an empty text gives 90 seconds.
    const SessionIdleSetting idle = session_idle_from(raw);
    FUZZ_CHECK(idle.ok() == (text.empty() || value.has_value()));
    if (idle.ok())
        FUZZ_CHECK(same_number(idle.seconds, text.empty() ? 90.0 : *value));
    else
        FUZZ_CHECK(is_valid_utf8(idle.error) && idle.error.starts_with("QM_SESSION_IDLE_SEC is not a number: '"));
}

void check_hosts(std::string_view text)
{
    const std::optional<std::string> raw{std::string(text)};
    const std::string trimmed = trim_unicode(text);

    const std::string base_url = base_url_from(raw, "svc.example");
    // Here a text of only white space counts as unset, unlike for the numbers above: " " gives the
    // default, " x " gives "x".
    FUZZ_CHECK(base_url == (trimmed.empty() ? "https://svc.example" : trimmed));
    FUZZ_CHECK(base_url_from(std::nullopt, "svc.example") == "https://svc.example");

    const std::string local = local_host_from(raw);
    FUZZ_CHECK(local == (trimmed.empty() ? std::string(DEFAULT_LOCAL_HOST) : trimmed));

    const auto host = url_host(text);
    if (host) {
        FUZZ_CHECK(!host->empty());
        FUZZ_CHECK(host->find_first_of("/?#@") == std::string::npos);
        // Only ASCII capitals are ruled out; other bytes are left unchecked.
        for (const char c : *host)
            FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        FUZZ_CHECK(text.find("//") != std::string_view::npos);
    }
    // Must agree with url_host on the same text, falling back to the given name exactly when that
    // finds no host.
    const std::string shown = public_host_from(text, "svc.example");
    FUZZ_CHECK(shown == (host ? *host : std::string("svc.example")));
}

// How a message shows a value: valid UTF-8 without a control character
// other than the tab, at most SHOWN_VALUE_CHARS characters and the cut's
// mark; the checks of the two texts never throw and name their variable.
void check_shown(std::string_view text)
{
    const std::string shown = shown_setting_value(text);
    FUZZ_CHECK(is_valid_utf8(shown));
    std::size_t chars = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        FUZZ_CHECK(c >= 0x20 || c == '\t');
        FUZZ_CHECK(c != 0x7F);
        // A C1 control is 0xC2 0x80..0x9F in UTF-8.
        FUZZ_CHECK(!(c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9F));
        if ((c & 0xC0) != 0x80)
            ++chars;
    }
    FUZZ_CHECK(chars <= SHOWN_VALUE_CHARS * 6 + 1);  // "\u0085" is six characters for one
    // A short text of no control character (and no C1 lead byte) is shown as it is.
    const auto plain = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != '\xC2'; };
    if (text.size() <= SHOWN_VALUE_CHARS && is_valid_utf8(text) && std::all_of(text.begin(), text.end(), plain))
        FUZZ_CHECK(shown == text);

    const std::string base_url = base_url_from(std::string(text), "svc.example");
    if (const auto problem = base_url_problem(base_url, service_url_parses)) {
        FUZZ_CHECK(problem->starts_with("QM_BASE_URL: \""));
        FUZZ_CHECK(is_valid_utf8(*problem));
        FUZZ_CHECK(problem->find('\n') == std::string::npos);
    }
    if (const auto problem = local_host_problem(local_host_from(std::string(text)))) {
        FUZZ_CHECK(problem->starts_with("QM_LOCAL_HOST: \""));
        FUZZ_CHECK(is_valid_utf8(*problem));
    }
}

void check_port_text(std::string_view text)
{
    // Comes to 576460752303423487, which is 2^59 - 1. Results must stay within this limit on both
    // sides of zero.
    constexpr long long SATURATION = std::numeric_limits<long long>::max() / 16;
    const auto value = parse_integer_text(text);
    if (value) {
        FUZZ_CHECK(*value >= -SATURATION && *value <= SATURATION);
        // A result at the limit must also read back as itself, so clamping may not shift a value
        // twice.
        FUZZ_CHECK(parse_integer_text(std::to_string(*value)) == value);
    }
    FUZZ_CHECK(parse_integer_text(std::string(LEADING_SPACE) + std::string(text) + std::string(TRAILING_SPACE)) ==
               value);

    // As the status answer's member: a text is read by the rule above (the
    // answer's texts are always decoded UTF-8), an empty one is unset.
    const std::string member_text = decode_utf8_lossy(text);
    // Parsed again from the decoded text, because decoding can replace malformed bytes and so
    // change what the parser sees.
    const auto member_value = parse_integer_text(member_text);
    try {
        const long long port = convert_port(nlohmann::json(member_text), "port");
        // Comparing the optional with port is false when it is empty, so a non-empty text that
        // convert_port accepts must also have parsed.
        FUZZ_CHECK(member_text.empty() ? port == 0 : member_value == port);
    }
    catch (const ServiceError& error) {
        FUZZ_CHECK(!member_text.empty() && !member_value);
        FUZZ_CHECK(std::string_view(error.what()) == "The server's port is not an integer");
    }

    // Numbers: the raw bytes as a double, a signed and an unsigned integer.
    if (text.size() >= 8) {
        double d;
        std::int64_t i;
        std::uint64_t u;
        // Copying the bytes avoids the alignment and aliasing trouble of a pointer cast; all three
        // numbers come from the same first eight bytes.
        std::memcpy(&d, text.data(), 8);
        std::memcpy(&i, text.data(), 8);
        std::memcpy(&u, text.data(), 8);
        try {
            const long long port = convert_port(nlohmann::json(d), "local_port");
            FUZZ_CHECK(std::isfinite(d));
            FUZZ_CHECK(port >= -SATURATION && port <= SATURATION);
            // Below 1e15 the truncated double is a whole number that long long holds exactly, so
            // -2.7 must give -2. For larger values only the range is checked.
            if (std::fabs(d) < 1e15)
                FUZZ_CHECK(port == static_cast<long long>(std::trunc(d)));
        }
        catch (const ServiceError&) {
            FUZZ_CHECK(!std::isfinite(d));
        }
        // Integers must never be refused: these calls stand outside the try, so a ServiceError
        // would escape and end the run.
        const long long from_signed = convert_port(nlohmann::json(i), "port");
        FUZZ_CHECK(from_signed >= -SATURATION && from_signed <= SATURATION);
        if (i > -SATURATION && i < SATURATION)
            FUZZ_CHECK(from_signed == i);
        const long long from_unsigned = convert_port(nlohmann::json(u), "port");
        // A value too big for long long must not wrap to a negative port: 2^64 - 1 has to land
        // between 0 and the limit.
        FUZZ_CHECK(from_unsigned >= 0 && from_unsigned <= SATURATION);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_text(text);
    check_float(text);
    check_hosts(text);
    check_shown(text);
    check_port_text(text);
    return 0;
}
