// What a starter checks before it hands settings to a run: each variable's
// bad values and the exact message, which names the variable and shows the
// value visibly and bounded; the values a run can use pass. The base URL is
// checked with the service client's own URL rule.

#include "service/url_check.hpp"
#include "settings/setting_checks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr const char* SERVICE_HOST = "svc.example";

// The problems of a Start with `set` in the environment (the rest unset).
std::vector<std::string> problems_with(const std::map<std::string, std::string>& set)
{
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
        const auto it = set.find(name);
        return it == set.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return setting_problems(run_settings_from(lookup, SERVICE_HOST), session_idle_from(lookup("QM_SESSION_IDLE_SEC")),
                            service_url_parses);
}

struct BadCase {
    const char* name;
    const char* variable;
    std::string value;
    std::string message;
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadSetting : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadSetting, IsOneMessageNamingTheVariableAndTheValue)
{
    const BadCase& c = GetParam();
    EXPECT_EQ(problems_with({{c.variable, c.value}}), std::vector<std::string>{c.message});
}

const std::string LONG_VALUE(200, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, BadSetting,
    ::testing::Values(
        BadCase{"BaseUrlWithoutScheme", "QM_BASE_URL", "tunnel.example/api",
                "QM_BASE_URL: \"tunnel.example/api\" is not a full URL: it needs a scheme and a host"},
        BadCase{"BaseUrlWithoutHost", "QM_BASE_URL", "https:///api",
                "QM_BASE_URL: \"https:///api\" is not a full URL: it needs a scheme and a host"},
        BadCase{"BaseUrlOfAnotherScheme", "QM_BASE_URL", " ftp://127.0.0.1:21\t",
                "QM_BASE_URL: \"ftp://127.0.0.1:21\" has the scheme \"ftp\": only http and https work"},
        BadCase{"BaseUrlTheParserRefuses", "QM_BASE_URL", "http://exa mple",
                "QM_BASE_URL: \"http://exa mple\" is not a valid URL"},
        BadCase{"BaseUrlWithAPortOutOfRange", "QM_BASE_URL", "http://127.0.0.1:99999",
                "QM_BASE_URL: \"http://127.0.0.1:99999\" is not a valid URL"},
        // A password and a query are never shown.
        BadCase{"BaseUrlHidesItsPasswordAndQuery", "QM_BASE_URL", "http://ann:s3cret@exa mple/api?key=s3cret",
                "QM_BASE_URL: \"http://ann:***@exa mple/api?\xE2\x80\xA6\" is not a valid URL"},
        BadCase{"LocalHostWithAPort", "QM_LOCAL_HOST", "127.0.0.1:53640",
                "QM_LOCAL_HOST: \"127.0.0.1:53640\" is not a host name or IP address (the local port comes from "
                "the service)"},
        BadCase{"LocalHostInBrackets", "QM_LOCAL_HOST", "[::1]",
                "QM_LOCAL_HOST: \"[::1]\" is not a host name or IP address (an IPv6 address goes without "
                "brackets)"},
        BadCase{"LocalHostAsAUrl", "QM_LOCAL_HOST", "udp://127.0.0.1",
                "QM_LOCAL_HOST: \"udp://127.0.0.1\" is not a host name or IP address"},
        BadCase{"LocalHostWithABlankInside", "QM_LOCAL_HOST", "my host",
                "QM_LOCAL_HOST: \"my host\" is not a host name or IP address"},
        BadCase{"HelloIntervalNotANumber", "QM_HELLO_INTERVAL", "abc", "QM_HELLO_INTERVAL is not a number: 'abc'"},
        // Line breaks and other controls are written out; blanks and tabs stay.
        BadCase{"HelloIntervalWithControls", "QM_HELLO_INTERVAL", "1\n2\r\x1b[0m\xC2\x85\t",
                "QM_HELLO_INTERVAL is not a number: '1\\n2\\r\\x1b[0m\\u0085\t'"},
        BadCase{"HelloIntervalLong", "QM_HELLO_INTERVAL", LONG_VALUE,
                "QM_HELLO_INTERVAL is not a number: '" + std::string(80, 'x') + "\xE2\x80\xA6'"},
        BadCase{"SessionIdleNotANumber", "QM_SESSION_IDLE_SEC", "soon", "QM_SESSION_IDLE_SEC is not a number: 'soon'"},
        BadCase{"MaxSessionsZero", "QM_MAX_SESSIONS", "0", "QM_MAX_SESSIONS is not a whole number of at least 1: '0'"},
        BadCase{"MaxSessionsLong", "QM_MAX_SESSIONS", LONG_VALUE,
                "QM_MAX_SESSIONS is not a whole number of at least 1: '" + std::string(80, 'x') + "\xE2\x80\xA6'"},
        BadCase{"DataPathUnknown", "QM_DATA_PATH", "iouring",
                "QM_DATA_PATH is not one of auto, epoll, io_uring: 'iouring'"},
        BadCase{"UdpOffloadUnknown", "QM_UDP_OFFLOAD", "on", "QM_UDP_OFFLOAD is not one of auto, off: 'on'"},
        BadCase{"PeerSourceUnknown", "QM_PEER_SOURCE", "per_ip",
                "QM_PEER_SOURCE is not one of per-ip, shared: 'per_ip'"},
        BadCase{"ProxyProtocolUnknown", "QM_PROXY_PROTOCOL", "v1", "QM_PROXY_PROTOCOL is not one of off, v2: 'v1'"},
        BadCase{"AllowBlockWithHostBits", "QM_ALLOW", "10.0.0.1/8",
                "QM_ALLOW: \"10.0.0.1/8\" has bits set past its prefix (the block would be 10.0.0.0/8)"},
        BadCase{"DenyEntryWithAnEscape", "QM_DENY", "1.2.3.4 \x1b[2J",
                "QM_DENY: \"\\x1b[2J\" is not an IPv4 address or CIDR block"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingChecks, EveryBadVariableIsNamedInTheOrderOfTheTable)
{
    EXPECT_EQ(problems_with({{"QM_DENY", "10.0.0.300"},
                             {"QM_MAX_SESSIONS", "0"},
                             {"QM_HELLO_INTERVAL", "abc"},
                             {"QM_BASE_URL", "ftp://x"},
                             {"QM_SESSION_IDLE_SEC", " "}}),
              (std::vector<std::string>{
                  "QM_BASE_URL: \"ftp://x\" has the scheme \"ftp\": only http and https work",
                  "QM_HELLO_INTERVAL is not a number: 'abc'",
                  "QM_MAX_SESSIONS is not a whole number of at least 1: '0'",
                  "QM_DENY: \"10.0.0.300\" is not an IPv4 address or CIDR block",
                  "QM_SESSION_IDLE_SEC is not a number: ' '",
              }));
}

// What a run can use passes: the defaults, the forms the rules allow, and
// host names the resolver decides about (whether they resolve is the run's
// concern).
TEST(SettingChecks, UsableValuesPass)
{
    EXPECT_EQ(problems_with({}), std::vector<std::string>{});
    const std::vector<std::map<std::string, std::string>> usable{
        {{"QM_BASE_URL", " HTTPS://Svc.Example/base/ "}, {"QM_LOCAL_HOST", "localhost"}},
        {{"QM_BASE_URL", "http://user:pw@127.0.0.1:8787"}, {"QM_LOCAL_HOST", "::1"}},
        {{"QM_BASE_URL", "http://[::1]:8080/"}, {"QM_LOCAL_HOST", "fe80::1%eth0"}},
        {{"QM_BASE_URL", ""}, {"QM_LOCAL_HOST", "\xE2\x80\x83 192.168.1.20\xC2\xA0"}},
        {{"QM_LOCAL_HOST", "nowhere.invalid"}, {"QM_HELLO_INTERVAL", " 2.5 "}, {"QM_SESSION_IDLE_SEC", "-1"}},
        {{"QM_LOCAL_HOST", "b\xC3\xBC"
                           "cher.example"},
         {"QM_MAX_SESSIONS", "1"},
         {"QM_DATA_PATH", " EPOLL "}},
        {{"QM_UDP_OFFLOAD", "off"}, {"QM_PEER_SOURCE", "shared"}, {"QM_PROXY_PROTOCOL", "v2"}},
        {{"QM_ALLOW", "198.51.100.0/24, 203.0.113.9"}, {"QM_DENY", "203.0.113.9"}},
    };
    for (const auto& set : usable) {
        EXPECT_EQ(problems_with(set), std::vector<std::string>{});
    }
}

}  // namespace
