#include "settings/run_config.hpp"

#include "platform/system_text.hpp"
#include "settings/setting_checks.hpp"
#include "settings/url.hpp"
#include "text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qm {

namespace {

// Compares characters directly, so the locale plays no part and bytes outside ASCII are simply not
// digits.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// strtod reads the decimal point of LC_NUMERIC; the toolkit sets the
// user's locale, where it may be a comma. A fixed "C" locale avoids that.
double strtod_c(const std::string& text)
{
    return parse_double_c(text.c_str());
}

// digits ["." digits] | "." digits, then an optional exponent; the whole
// text, nothing else.
bool is_decimal_literal(std::string_view s)
{
    std::size_t i = 0;
    // Digits on both sides of the point count together: "5." and ".5" each have one and pass,
    // while "." has none and fails.
    std::size_t mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++mantissa_digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++exponent_digits;
        }
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused instead of being
        // read as 1.
        if (exponent_digits == 0)
            return false;
    }
    // Text left over means no match: "1.5x" stops at index 3 of 4.
    return i == s.size();
}

}  // namespace

std::optional<double> parse_decimal_float(std::string_view text)
{
    const std::string trimmed = trim_unicode(text);
    // The view points into `trimmed`, which therefore has to outlive it.
    std::string_view s = trimmed;
    if (s.empty())
        return std::nullopt;

    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        // One sign at most is removed, so "+-5" leaves "-5", which the grammar check refuses.
        s.remove_prefix(1);
    }
    const std::string word = ascii_lower(s);
    if (word == "inf" || word == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (word == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    // strtod accepts more than this grammar, for example hexadecimal "0x10", so the text must be
    // checked before it is converted.
    if (!is_decimal_literal(s))
        return std::nullopt;
    // Out-of-range values come back as infinity or zero, as they should.
    const double magnitude = strtod_c(std::string(s));
    return negative ? -magnitude : magnitude;
}

std::string not_a_number_message(std::string_view variable, std::string_view value)
{
    return std::string(variable) + " is not a number: '" + shown_setting_value(value) + "'";
}

double hello_interval_floor(double seconds)
{
    // Written so that NaN, which compares false, gives the floor.
    return seconds > MIN_HELLO_INTERVAL ? seconds : MIN_HELLO_INTERVAL;
}

double hello_interval_from(const std::optional<std::string>& raw)
{
    if (!raw || raw->empty())
        return DEFAULT_HELLO_INTERVAL;
    const auto value = parse_decimal_float(*raw);
    if (!value)
        throw ConfigError(not_a_number_message("QM_HELLO_INTERVAL", *raw));
    // The floor corrects small values silently: 0.1 becomes 0.25, and so does "nan", while 2.5
    // passes unchanged.
    return hello_interval_floor(*value);
}

SessionIdleSetting session_idle_from(const std::optional<std::string>& raw)
{
    SessionIdleSetting setting;
    if (!raw || raw->empty())
        return setting;
    const auto value = parse_decimal_float(*raw);
    // On failure `seconds` keeps its default of 90, so ok() has to be asked before the value is
    // used.
    if (value)
        setting.seconds = *value;
    else
        setting.error = not_a_number_message("QM_SESSION_IDLE_SEC", *raw);
    return setting;
}

std::size_t max_sessions_from(const std::optional<std::string>& raw)
{
    if (!raw || raw->empty())
        return 0;
    std::size_t value = 0;
    const char* end = raw->data() + raw->size();
    const auto [last, ec] = std::from_chars(raw->data(), end, value);
    if (ec != std::errc() || last != end || value == 0)
        throw ConfigError("QM_MAX_SESSIONS is not a whole number of at least 1: '" + shown_setting_value(*raw) + "'");
    return value;
}

namespace {

// A setting that is one of a few words (any letter case, white space around
// it ignored); unset or blank is the first. Another word fails the Start with
// a message naming the variable, the words and the value.
template <typename Choice, std::size_t N>
Choice one_of(const std::optional<std::string>& raw, std::string_view variable,
              const std::pair<std::string_view, Choice> (&words)[N])
{
    const std::string word = raw ? ascii_lower(trim_unicode(*raw)) : std::string();
    if (word.empty())
        return words[0].second;
    std::string names;
    for (const auto& [name, choice] : words) {
        if (word == name)
            return choice;
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    throw ConfigError(std::string(variable) + " is not one of " + names + ": '" + shown_setting_value(*raw) + "'");
}

}  // namespace

DataPathChoice data_path_from(const std::optional<std::string>& raw)
{
    return one_of<DataPathChoice>(raw, "QM_DATA_PATH",
                                  {{"auto", DataPathChoice::automatic},
                                   {"epoll", DataPathChoice::epoll},
                                   {"io_uring", DataPathChoice::io_uring}});
}

UdpOffloadChoice udp_offload_from(const std::optional<std::string>& raw)
{
    return one_of<UdpOffloadChoice>(raw, "QM_UDP_OFFLOAD",
                                    {{"auto", UdpOffloadChoice::automatic}, {"off", UdpOffloadChoice::off}});
}

PeerSourceChoice peer_source_from(const std::optional<std::string>& raw)
{
    return one_of<PeerSourceChoice>(raw, "QM_PEER_SOURCE",
                                    {{"per-ip", PeerSourceChoice::per_ip}, {"shared", PeerSourceChoice::shared}});
}

ProxyProtocolChoice proxy_protocol_from(const std::optional<std::string>& raw)
{
    return one_of<ProxyProtocolChoice>(raw, "QM_PROXY_PROTOCOL",
                                       {{"off", ProxyProtocolChoice::off}, {"v2", ProxyProtocolChoice::v2}});
}

std::string base_url_from(const std::optional<std::string>& raw, std::string_view service_host)
{
    std::string url = raw ? trim_unicode(*raw) : std::string();
    if (url.empty())
        url = "https://" + std::string(service_host);
    // Only the ends are trimmed; whether the text is a usable URL is not checked here.
    return url;
}

std::string local_host_from(const std::optional<std::string>& raw)
{
    std::string host = raw ? trim_unicode(*raw) : std::string();
    if (host.empty())
        host = DEFAULT_LOCAL_HOST;
    return host;
}

std::optional<std::string> url_host(std::string_view url)
{
    const auto parts = split_url_authority(url, HostBrackets::anywhere);
    if (!parts || parts->host.empty())
        return std::nullopt;
    return ascii_lower(parts->host);
}

std::string public_host_from(std::string_view base_url, std::string_view service_host)
{
    auto host = url_host(base_url);
    return host ? *host : std::string(service_host);
}

}  // namespace qm
