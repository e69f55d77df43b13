// One run's settings from a table of variables: the values by the rules, the
// unusable ones kept as their messages, and only the run's own variables
// asked for.

#include "settings/run_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>

using namespace qm;

namespace {

constexpr const char* SERVICE_HOST = "svc.example";

// A value, or the message a run fails with instead.
template <typename T> struct Expected {
    // Empty means the setting must fail with `error`. When it holds a value, `error` is not read,
    // so the "" in those rows is only filler.
    std::optional<T> value;
    std::string error;
};

// The ASSERT macros return from this helper alone, so a wrong setting does not keep the caller
// from checking the ones after it.
template <typename T> void expect_setting(const Setting<T>& got, const Expected<T>& want, const char* what)
{
    SCOPED_TRACE(what);
    if (want.value) {
        // Checked before `value()`, which throws ConfigError for a failed setting.
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got.value(), *want.value);
        EXPECT_EQ(got.error(), "");
    } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), want.error);
        // The run meets the message where it needs the value.
        try {
            static_cast<void>(got.value());
            ADD_FAILURE() << "no ConfigError";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), want.error);
        }
    }
}

struct SettingsCase {
    std::string name;
    std::map<std::string, std::string> set;  // the rest is unset
    std::string base_url;
    std::string local_host;
    Expected<double> hello_interval;
    Expected<std::size_t> max_sessions;
    Expected<DataPathChoice> data_path;
    Expected<UdpOffloadChoice> udp_offload = {UdpOffloadChoice::automatic, ""};
    Expected<PeerSourceChoice> peer_source = {PeerSourceChoice::per_ip, ""};
    Expected<ProxyProtocolChoice> proxy_protocol = {ProxyProtocolChoice::off, ""};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// SettingsCase. Failures then name the row instead of dumping its contents.
void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunSettingsFrom : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(RunSettingsFrom, TheVariablesByTheirRules)
{
    const auto& c = GetParam();
    std::set<std::string> asked;
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
        asked.insert(name);
        const auto it = c.set.find(name);
        return it == c.set.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const RunSettings settings = run_settings_from(lookup, SERVICE_HOST);

    EXPECT_EQ(settings.base_url, c.base_url);
    EXPECT_EQ(settings.local_host, c.local_host);
    expect_setting(settings.hello_interval, c.hello_interval, "QM_HELLO_INTERVAL");
    expect_setting(settings.max_sessions, c.max_sessions, "QM_MAX_SESSIONS");
    expect_setting(settings.data_path, c.data_path, "QM_DATA_PATH");
    expect_setting(settings.udp_offload, c.udp_offload, "QM_UDP_OFFLOAD");
    expect_setting(settings.peer_source, c.peer_source, "QM_PEER_SOURCE");
    expect_setting(settings.proxy_protocol, c.proxy_protocol, "QM_PROXY_PROTOCOL");
    // The idle limit is not a run's: it was read once, when the program started.
    EXPECT_EQ(asked, (std::set<std::string>{"QM_BASE_URL", "QM_LOCAL_HOST", "QM_HELLO_INTERVAL", "QM_MAX_SESSIONS",
                                            "QM_DATA_PATH", "QM_UDP_OFFLOAD", "QM_PEER_SOURCE", "QM_PROXY_PROTOCOL",
                                            "QM_ALLOW", "QM_DENY"}));
}

// Three bytes in UTF-8, none of them ASCII, so trimming that knows only spaces and tabs would
// leave it in place.
const std::string EM_SPACE = "\xE2\x80\x83";

INSTANTIATE_TEST_SUITE_P(
    Table, RunSettingsFrom,
    ::testing::Values(
        SettingsCase{
            "AllUnset", {}, "https://svc.example", "127.0.0.1", {1.0, ""}, {0, ""}, {DataPathChoice::automatic, ""}},
        SettingsCase{"AllEmpty",
                     {{"QM_BASE_URL", ""},
                      {"QM_LOCAL_HOST", ""},
                      {"QM_HELLO_INTERVAL", ""},
                      {"QM_MAX_SESSIONS", ""},
                      {"QM_DATA_PATH", ""}},
                     "https://svc.example",
                     "127.0.0.1",
                     {1.0, ""},
                     {0, ""},
                     {DataPathChoice::automatic, ""}},
        SettingsCase{"AllSetWithBlanksAround",
                     {{"QM_BASE_URL", " \thttp://127.0.0.1:8080/x" + EM_SPACE},
                      {"QM_LOCAL_HOST", EM_SPACE + "::1 "},
                      {"QM_HELLO_INTERVAL", " 2.5\t"},
                      {"QM_MAX_SESSIONS", "50"},
                      {"QM_DATA_PATH", " EPOLL "}},
                     "http://127.0.0.1:8080/x",
                     "::1",
                     {2.5, ""},
                     {50, ""},
                     {DataPathChoice::epoll, ""}},
        SettingsCase{"BlanksOnlyAreUnsetForTheTextsButNotForTheNumbers",
                     {{"QM_BASE_URL", "  "}, {"QM_LOCAL_HOST", "\t"}, {"QM_HELLO_INTERVAL", " \t "}},
                     "https://svc.example",
                     "127.0.0.1",
                     {std::nullopt, "QM_HELLO_INTERVAL is not a number: ' \t '"},
                     {0, ""},
                     {DataPathChoice::automatic, ""}},
        SettingsCase{"IntervalBelowTheFloor",
                     {{"QM_HELLO_INTERVAL", "0.1"}},
                     "https://svc.example",
                     "127.0.0.1",
                     {0.25, ""},
                     {0, ""},
                     {DataPathChoice::automatic, ""}},
        // Each unusable value keeps its own message; the others stay usable.
        SettingsCase{"EveryUnusableValueKeepsItsMessage",
                     {{"QM_HELLO_INTERVAL", "fast"}, {"QM_MAX_SESSIONS", "0"}, {"QM_DATA_PATH", "iouring"}},
                     "https://svc.example",
                     "127.0.0.1",
                     {std::nullopt, "QM_HELLO_INTERVAL is not a number: 'fast'"},
                     {std::nullopt, "QM_MAX_SESSIONS is not a whole number of at least 1: '0'"},
                     {std::nullopt, "QM_DATA_PATH is not one of auto, epoll, io_uring: 'iouring'"}},
        SettingsCase{"OffloadTurnedOff",
                     {{"QM_UDP_OFFLOAD", " Off "}},
                     "https://svc.example",
                     "127.0.0.1",
                     {1.0, ""},
                     {0, ""},
                     {DataPathChoice::automatic, ""},
                     {UdpOffloadChoice::off, ""}},
        SettingsCase{"OffloadUnusable",
                     {{"QM_UDP_OFFLOAD", "on"}},
                     "https://svc.example",
                     "127.0.0.1",
                     {1.0, ""},
                     {0, ""},
                     {DataPathChoice::automatic, ""},
                     {std::nullopt, "QM_UDP_OFFLOAD is not one of auto, off: 'on'"}},
        SettingsCase{"PeerSourceShared",
                     {{"QM_PEER_SOURCE", " Shared "}},
                     "https://svc.example",
                     "127.0.0.1",
                     {1.0, ""},
                     {0, ""},
                     {DataPathChoice::automatic, ""},
                     {UdpOffloadChoice::automatic, ""},
                     {PeerSourceChoice::shared, ""}},
        SettingsCase{"PeerSourceUnusable",
                     {{"QM_PEER_SOURCE", "per_ip"}},
                     "https://svc.example",
                     "127.0.0.1",
                     {1.0, ""},
                     {0, ""},
                     {DataPathChoice::automatic, ""},
                     {UdpOffloadChoice::automatic, ""},
                     {std::nullopt, "QM_PEER_SOURCE is not one of per-ip, shared: 'per_ip'"}},
        SettingsCase{"ProxyProtocolV2",
                     {{"QM_PROXY_PROTOCOL", " V2 "}},
                     "https://svc.example",
                     "127.0.0.1",
                     {1.0, ""},
                     {0, ""},
                     {DataPathChoice::automatic, ""},
                     {UdpOffloadChoice::automatic, ""},
                     {PeerSourceChoice::per_ip, ""},
                     {ProxyProtocolChoice::v2, ""}},
        SettingsCase{"ProxyProtocolUnusable",
                     {{"QM_PROXY_PROTOCOL", "v1"}},
                     "https://svc.example",
                     "127.0.0.1",
                     {1.0, ""},
                     {0, ""},
                     {DataPathChoice::automatic, ""},
                     {UdpOffloadChoice::automatic, ""},
                     {PeerSourceChoice::per_ip, ""},
                     {std::nullopt, "QM_PROXY_PROTOCOL is not one of off, v2: 'v1'"}}),
    [](const auto& info) { return info.param.name; });

TEST(Setting, GivesItsValueOrTheFallback)
{
    EXPECT_EQ(Setting<double>(2.0).value_or(1.0), 2.0);
    EXPECT_EQ(Setting<double>::failed("QM_HELLO_INTERVAL is not a number: 'x'").value_or(1.0), 1.0);
    // `from` runs the rule and turns its ConfigError into a failed setting with the same message.
    // The lambda only throws, so its return type must be spelled out, or it would be deduced as
    // void.
    const auto from_rule = Setting<std::size_t>::from([]() -> std::size_t { throw ConfigError("no"); });
    EXPECT_FALSE(from_rule.ok());
    EXPECT_EQ(from_rule.error(), "no");
}

}  // namespace
