// The configuration rules of a run, as pure functions over the variables'
// raw values.

#include "settings/run_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

using namespace qm;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// U+00A0, U+2003 and U+3000: white space beyond ASCII.
const std::string NBSP = "\xC2\xA0";
const std::string EM_SPACE = "\xE2\x80\x83";
const std::string IDEO_SPACE = "\xE3\x80\x80";

// Case texts in test names and messages, with every byte outside printable
// ASCII escaped.
std::string shown(const std::optional<std::string>& text)
{
    if (!text)
        return "(unset)";
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (unsigned char c : *text) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"')
            out += static_cast<char>(c);
        else
            out.append({'\\', 'x', hex[c >> 4], hex[c & 15]});
    }
    return out + "\"";
}

struct FloatCase {
    std::string text;
    std::optional<double> value;  // NaN stands for "not a number, accepted"
};

void PrintTo(const FloatCase& c, std::ostream* os)
{
    *os << shown(c.text);
}

class DecimalFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(DecimalFloat, ReadsSignedDecimalsExponentsAndTheWordsInfInfinityNan)
{
    const auto& c = GetParam();
    const auto got = parse_decimal_float(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.text << "'";
    if (!got)
        return;
    if (std::isnan(*c.value)) {
        EXPECT_TRUE(std::isnan(*got)) << "'" << c.text << "'";
    } else {
        EXPECT_EQ(*got, *c.value) << "'" << c.text << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalFloat,
    ::testing::Values(
        FloatCase{"1", 1.0}, FloatCase{"2.5", 2.5}, FloatCase{"+2.5", 2.5}, FloatCase{"-2.5", -2.5},
        FloatCase{".5", 0.5}, FloatCase{"5.", 5.0}, FloatCase{"1e3", 1000.0}, FloatCase{"1E+3", 1000.0},
        FloatCase{"25e-2", 0.25}, FloatCase{"-.5e1", -5.0}, FloatCase{"007", 7.0},
        FloatCase{"1e999", INF}, FloatCase{"-1e999", -INF}, FloatCase{"1e-999", 0.0},
        FloatCase{"inf", INF}, FloatCase{"Infinity", INF}, FloatCase{"-INF", -INF}, FloatCase{"+iNfInItY", INF},
        FloatCase{"nan", NaN}, FloatCase{"NaN", NaN}, FloatCase{"-nan", NaN},
        FloatCase{" 2.5 ", 2.5}, FloatCase{"\t\n2.5\r\v\f", 2.5}, FloatCase{NBSP + "2.5" + EM_SPACE, 2.5},
        FloatCase{IDEO_SPACE + "inf" + IDEO_SPACE, INF},
        // Not numbers.
        FloatCase{"", std::nullopt}, FloatCase{" ", std::nullopt}, FloatCase{" \t ", std::nullopt},
        FloatCase{EM_SPACE, std::nullopt}, FloatCase{"abc", std::nullopt}, FloatCase{".", std::nullopt},
        FloatCase{"+", std::nullopt}, FloatCase{"e5", std::nullopt}, FloatCase{"1e", std::nullopt},
        FloatCase{"1e+", std::nullopt}, FloatCase{"1.5.2", std::nullopt}, FloatCase{"2,5", std::nullopt},
        FloatCase{"0x10", std::nullopt}, FloatCase{"1 0", std::nullopt}, FloatCase{"--1", std::nullopt},
        FloatCase{"+-1", std::nullopt}, FloatCase{"infinit", std::nullopt}, FloatCase{"nan(1)", std::nullopt},
        FloatCase{"in f", std::nullopt}, FloatCase{"1_000", std::nullopt}, FloatCase{"1s", std::nullopt},
        FloatCase{"\xC2\xA0", std::nullopt}, FloatCase{"2.5\xFF", std::nullopt},
        FloatCase{std::string("2\0", 2), std::nullopt}));

struct IntervalCase {
    std::optional<std::string> raw;
    std::optional<double> seconds;  // nothing: the run fails
};

void PrintTo(const IntervalCase& c, std::ostream* os)
{
    *os << shown(c.raw);
}

class HelloInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(HelloInterval, DefaultFloorOrFailure)
{
    const auto& c = GetParam();
    if (!c.seconds) {
        try {
            hello_interval_from(c.raw);
            FAIL() << "accepted '" << *c.raw << "'";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), "QM_HELLO_INTERVAL is not a number: '" + *c.raw + "'");
        }
        return;
    }
    EXPECT_EQ(hello_interval_from(c.raw), *c.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelloInterval,
    ::testing::Values(IntervalCase{std::nullopt, 1.0}, IntervalCase{"", 1.0}, IntervalCase{"2.5", 2.5},
                      IntervalCase{" 2.5\t", 2.5}, IntervalCase{"0.25", 0.25}, IntervalCase{"0.1", 0.25},
                      IntervalCase{"0", 0.25}, IntervalCase{"-3", 0.25}, IntervalCase{"-inf", 0.25},
                      IntervalCase{"nan", 0.25}, IntervalCase{"inf", INF}, IntervalCase{"1e9", 1e9},
                      IntervalCase{"   ", std::nullopt}, IntervalCase{"\t", std::nullopt},
                      IntervalCase{"fast", std::nullopt}, IntervalCase{"1 s", std::nullopt}));

struct IdleCase {
    std::optional<std::string> raw;
    double seconds;
    std::string error;
};

void PrintTo(const IdleCase& c, std::ostream* os)
{
    *os << shown(c.raw);
}

class SessionIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(SessionIdle, ValueWithoutBoundOrAMessage)
{
    const auto& c = GetParam();
    const auto setting = session_idle_from(c.raw);
    EXPECT_EQ(setting.error, c.error);
    EXPECT_EQ(setting.ok(), c.error.empty());
    if (std::isnan(c.seconds)) {
        EXPECT_TRUE(std::isnan(setting.seconds));
    } else if (setting.ok()) {
        EXPECT_EQ(setting.seconds, c.seconds);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionIdle,
    ::testing::Values(IdleCase{std::nullopt, 90.0, ""}, IdleCase{"", 90.0, ""}, IdleCase{"30", 30.0, ""},
                      IdleCase{" 0.5 ", 0.5, ""}, IdleCase{"-1", -1.0, ""}, IdleCase{"inf", INF, ""},
                      IdleCase{"nan", NaN, ""},
                      IdleCase{"  ", 0, "QM_SESSION_IDLE_SEC is not a number: '  '"},
                      IdleCase{"ninety", 0, "QM_SESSION_IDLE_SEC is not a number: 'ninety'"},
                      // An invalid byte is shown as U+FFFD.
                      IdleCase{"9\xFF", 0, "QM_SESSION_IDLE_SEC is not a number: '9\xEF\xBF\xBD'"}));

// QM_MAX_SESSIONS: a whole number of at least 1 lowers the cap; unset or
// empty lowers nothing (0); anything else fails the run with a message.
TEST(MaxSessions, WholeNumberOrAMessage)
{
    const struct {
        std::optional<std::string> raw;
        std::size_t value;
        std::string error;
    } cases[] = {
        {std::nullopt, 0, ""},
        {"", 0, ""},
        {"1", 1, ""},
        {"5000", 5000, ""},
        {"0", 0, "QM_MAX_SESSIONS is not a whole number of at least 1: '0'"},
        {"-5", 0, "QM_MAX_SESSIONS is not a whole number of at least 1: '-5'"},
        {"1.5", 0, "QM_MAX_SESSIONS is not a whole number of at least 1: '1.5'"},
        {" 50", 0, "QM_MAX_SESSIONS is not a whole number of at least 1: ' 50'"},
        {"many", 0, "QM_MAX_SESSIONS is not a whole number of at least 1: 'many'"},
        {"99999999999999999999999", 0,
         "QM_MAX_SESSIONS is not a whole number of at least 1: '99999999999999999999999'"},
        {"9\xFF", 0, "QM_MAX_SESSIONS is not a whole number of at least 1: '9\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.raw));
        if (c.error.empty()) {
            EXPECT_EQ(max_sessions_from(c.raw), c.value);
            continue;
        }
        try {
            max_sessions_from(c.raw);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// QM_DATA_PATH: auto (the default), epoll or io_uring, in any letter case
// and with white space around; anything else fails the run with a message.
TEST(DataPathSetting, OneOfThreeWordsOrAMessage)
{
    const struct {
        std::optional<std::string> raw;
        DataPathChoice choice;
        std::string error;
    } cases[] = {
        {std::nullopt, DataPathChoice::automatic, ""},
        {"", DataPathChoice::automatic, ""},
        {"auto", DataPathChoice::automatic, ""},
        {"epoll", DataPathChoice::epoll, ""},
        {" EPOLL\t", DataPathChoice::epoll, ""},
        {"io_uring", DataPathChoice::io_uring, ""},
        {"IO_URING", DataPathChoice::io_uring, ""},
        {"iouring", DataPathChoice::automatic, "QM_DATA_PATH is not one of auto, epoll, io_uring: 'iouring'"},
        {"epoll,io_uring", DataPathChoice::automatic,
         "QM_DATA_PATH is not one of auto, epoll, io_uring: 'epoll,io_uring'"},
        {"\xFF", DataPathChoice::automatic, "QM_DATA_PATH is not one of auto, epoll, io_uring: '\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.raw));
        if (c.error.empty()) {
            EXPECT_EQ(data_path_from(c.raw), c.choice);
            continue;
        }
        try {
            data_path_from(c.raw);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// QM_UDP_OFFLOAD: auto (the default) or off, in any letter case and with
// white space around; anything else fails the run with a message.
TEST(UdpOffloadSetting, OneOfTwoWordsOrAMessage)
{
    const struct {
        std::optional<std::string> raw;
        UdpOffloadChoice choice;
        std::string error;
    } cases[] = {
        {std::nullopt, UdpOffloadChoice::automatic, ""},
        {"", UdpOffloadChoice::automatic, ""},
        {"auto", UdpOffloadChoice::automatic, ""},
        {" AUTO\t", UdpOffloadChoice::automatic, ""},
        {"off", UdpOffloadChoice::off, ""},
        {"OFF ", UdpOffloadChoice::off, ""},
        {"on", UdpOffloadChoice::automatic, "QM_UDP_OFFLOAD is not one of auto, off: 'on'"},
        {"0", UdpOffloadChoice::automatic, "QM_UDP_OFFLOAD is not one of auto, off: '0'"},
        {"auto,off", UdpOffloadChoice::automatic, "QM_UDP_OFFLOAD is not one of auto, off: 'auto,off'"},
        {"\xFF", UdpOffloadChoice::automatic, "QM_UDP_OFFLOAD is not one of auto, off: '\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.raw));
        if (c.error.empty()) {
            EXPECT_EQ(udp_offload_from(c.raw), c.choice);
            continue;
        }
        try {
            udp_offload_from(c.raw);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// QM_PEER_SOURCE: per-ip (the default) or shared, in any letter case and with
// white space around; anything else fails the run with a message.
TEST(PeerSourceSetting, OneOfTwoWordsOrAMessage)
{
    const struct {
        std::optional<std::string> raw;
        PeerSourceChoice choice;
        std::string error;
    } cases[] = {
        {std::nullopt, PeerSourceChoice::per_ip, ""},
        {"", PeerSourceChoice::per_ip, ""},
        {"per-ip", PeerSourceChoice::per_ip, ""},
        {" PER-IP\t", PeerSourceChoice::per_ip, ""},
        {"shared", PeerSourceChoice::shared, ""},
        {"Shared ", PeerSourceChoice::shared, ""},
        {"per_ip", PeerSourceChoice::per_ip, "QM_PEER_SOURCE is not one of per-ip, shared: 'per_ip'"},
        {"auto", PeerSourceChoice::per_ip, "QM_PEER_SOURCE is not one of per-ip, shared: 'auto'"},
        {"per-ip,shared", PeerSourceChoice::per_ip, "QM_PEER_SOURCE is not one of per-ip, shared: 'per-ip,shared'"},
        {"\xFF", PeerSourceChoice::per_ip, "QM_PEER_SOURCE is not one of per-ip, shared: '\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.raw));
        if (c.error.empty()) {
            EXPECT_EQ(peer_source_from(c.raw), c.choice);
            continue;
        }
        try {
            peer_source_from(c.raw);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// QM_PROXY_PROTOCOL: off (the default) or v2, in any letter case and with
// white space around; anything else fails the run with a message.
TEST(ProxyProtocolSetting, OneOfTwoWordsOrAMessage)
{
    const struct {
        std::optional<std::string> raw;
        ProxyProtocolChoice choice;
        std::string error;
    } cases[] = {
        {std::nullopt, ProxyProtocolChoice::off, ""},
        {"", ProxyProtocolChoice::off, ""},
        {"off", ProxyProtocolChoice::off, ""},
        {" OFF\t", ProxyProtocolChoice::off, ""},
        {"v2", ProxyProtocolChoice::v2, ""},
        {" V2 ", ProxyProtocolChoice::v2, ""},
        {"v1", ProxyProtocolChoice::off, "QM_PROXY_PROTOCOL is not one of off, v2: 'v1'"},
        {"on", ProxyProtocolChoice::off, "QM_PROXY_PROTOCOL is not one of off, v2: 'on'"},
        {"2", ProxyProtocolChoice::off, "QM_PROXY_PROTOCOL is not one of off, v2: '2'"},
        {"\xFF", ProxyProtocolChoice::off, "QM_PROXY_PROTOCOL is not one of off, v2: '\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.raw));
        if (c.error.empty()) {
            EXPECT_EQ(proxy_protocol_from(c.raw), c.choice);
            continue;
        }
        try {
            proxy_protocol_from(c.raw);
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

struct TextCase {
    std::optional<std::string> raw;
    std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << shown(c.raw);
}

class BaseUrl : public ::testing::TestWithParam<TextCase> {};

TEST_P(BaseUrl, TrimmedWithTheServiceOriginAsDefault)
{
    EXPECT_EQ(base_url_from(GetParam().raw, "svc.example"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BaseUrl,
    ::testing::Values(TextCase{std::nullopt, "https://svc.example"}, TextCase{"", "https://svc.example"},
                      TextCase{" \t ", "https://svc.example"}, TextCase{EM_SPACE + NBSP, "https://svc.example"},
                      TextCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
                      TextCase{NBSP + " https://other.example/api " + IDEO_SPACE, "https://other.example/api"}));

class LocalHost : public ::testing::TestWithParam<TextCase> {};

TEST_P(LocalHost, TrimmedWithLoopbackAsDefault)
{
    EXPECT_EQ(local_host_from(GetParam().raw), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalHost,
                         ::testing::Values(TextCase{std::nullopt, "127.0.0.1"}, TextCase{"", "127.0.0.1"},
                                           TextCase{"  ", "127.0.0.1"}, TextCase{EM_SPACE, "127.0.0.1"},
                                           TextCase{" 10.0.0.7\n", "10.0.0.7"},
                                           TextCase{IDEO_SPACE + "game-box" + NBSP, "game-box"}));

struct HostCase {
    std::string url;
    std::string public_host;
};

void PrintTo(const HostCase& c, std::ostream* os)
{
    *os << shown(c.url);
}

class PublicHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(PublicHost, HostOfTheBaseUrlOrTheServiceHost)
{
    EXPECT_EQ(public_host_from(GetParam().url, "svc.example"), GetParam().public_host);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublicHost,
    ::testing::Values(HostCase{"https://api.example.com", "api.example.com"},
                      HostCase{"https://API.Example.COM/v1", "api.example.com"},
                      HostCase{"http://127.0.0.1:8787", "127.0.0.1"},
                      HostCase{"https://user:secret@Host.Example:443/x?y#z", "host.example"},
                      HostCase{"https://a@b@host.example", "host.example"},
                      HostCase{"http://[::1]:8080/", "::1"}, HostCase{"http://[FE80::AB]", "fe80::ab"},
                      HostCase{"https://host.example?q=1", "host.example"},
                      HostCase{"https://host.example#frag", "host.example"},
                      HostCase{"HTTPS://Host.Example", "host.example"},
                      HostCase{"//scheme-less.example/x", "scheme-less.example"},
                      // No host: the service host.
                      HostCase{"https://svc-less", "svc-less"}, HostCase{"host.example", "svc.example"},
                      HostCase{"host.example:8080", "svc.example"}, HostCase{"https://", "svc.example"},
                      HostCase{"https://:8080", "svc.example"}, HostCase{"https://user@", "svc.example"},
                      HostCase{"https://[::1", "svc.example"}, HostCase{"file:///tmp/x", "svc.example"},
                      HostCase{"", "svc.example"}));

}  // namespace
