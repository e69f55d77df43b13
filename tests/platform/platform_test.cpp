// The platform layer's Linux side on this process: local time with its UTC
// offset in a table of zones, and stop requests (SIGINT, SIGTERM) taken by
// the wait instead of ending the process.

#include "platform/stop_requests.hpp"
#include "platform/system_text.hpp"
#include "platform/utf8_io.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace std::chrono_literals;

struct ZoneCase {
    const char* name;
    const char* tz;
    // Seconds, positive east of UTC, while the POSIX text in tz counts the other way:
    // "<+0530>-5:30" lies 5 * 3600 + 30 * 60 = 19'800 seconds east.
    long utc_offset;
    int hour;  // at 2023-11-14 22:13:20 UTC
};

class LocalTimeZones : public ::testing::TestWithParam<ZoneCase> {
protected:
    // TZ belongs to the whole process, so it is removed here, even after a failed expectation, and
    // later tests do not inherit the zone.
    void TearDown() override
    {
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_P(LocalTimeZones, OffsetAndHourFollowTheZone)
{
    const ZoneCase& c = GetParam();
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // tzset() has to follow setenv(), since a reentrant conversion need not reread TZ. 22:13 UTC
    // plus 5:30 is 03:43 the next day, hence hour 3.
    const qm::LocalTime local = qm::local_time(1'700'000'000);
    EXPECT_EQ(local.utc_offset, c.utc_offset);
    EXPECT_EQ(local.tm.tm_hour, c.hour);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalTimeZones,
                         ::testing::Values(ZoneCase{"utc", "UTC0", 0, 22},
                                           ZoneCase{"east_half_hour", "<+0530>-5:30", 19'800, 3},
                                           ZoneCase{"west", "<-03>3", -10'800, 19}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseDoubleC, ReadsThePointWhateverTheText)
{
    EXPECT_DOUBLE_EQ(qm::parse_double_c("2.5"), 2.5);
    EXPECT_DOUBLE_EQ(qm::parse_double_c("1e3"), 1000.0);
    EXPECT_DOUBLE_EQ(qm::parse_double_c("0.25s"), 0.25);
}

TEST(StopRequests, EachSignalIsTakenOnceByTheWait)
{
    // Has to come before raise(): with the signals unblocked, their default action would end the
    // test process.
    qm::take_stop_requests();
    EXPECT_FALSE(qm::wait_for_stop_request(20ms));
    for (const int sig : {SIGINT, SIGTERM}) {
        ASSERT_EQ(::raise(sig), 0);  // blocked: kept for the wait, the process goes on
        EXPECT_TRUE(qm::wait_for_stop_request(1s)) << sig;
        // The wait above consumed the signal, so this one runs into its timeout.
        EXPECT_FALSE(qm::wait_for_stop_request(10ms)) << sig;
    }
}

// Every signal a user may send is taken by the waits, none ends the
// process: SIGUSR2, and SIGHUP until reloads are taken, stop; SIGUSR1 asks
// for the figures; a stop waiting beside another request comes first.
TEST(StopRequests, EachSignalAUserMaySendIsARequest)
{
    qm::take_stop_requests();
    const struct {
        int signo;
        qm::Request request;
    } before_reloads[] = {{SIGUSR2, qm::Request::stop}, {SIGHUP, qm::Request::stop}, {SIGUSR1, qm::Request::figures}};
    for (const auto& c : before_reloads) {
        ASSERT_EQ(::raise(c.signo), 0);
        EXPECT_EQ(qm::wait_for_request(1s), c.request) << c.signo;
        EXPECT_EQ(qm::wait_for_request(10ms), qm::Request::none) << c.signo;
    }
    // Between runs a figures request is taken and does nothing.
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_FALSE(qm::wait_for_stop_request(20ms));
    EXPECT_EQ(qm::wait_for_request(10ms), qm::Request::none);

    qm::take_reload_requests();
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(qm::wait_for_request(1s), qm::Request::reload);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(qm::wait_for_request(1s), qm::Request::stop);
    EXPECT_EQ(qm::wait_for_request(1s), qm::Request::figures);
}

}  // namespace

TEST(EnvironmentValue, SetUnsetAndEmptyComeBackAsTheyStand)
{
    ::setenv("QM_PLATFORM_TEST_VALUE",
             "Gr\xC3\xBC\xC3\x9F"
             "e \xE2\x86\x92 x",
             1);
    EXPECT_EQ(qm::environment_value("QM_PLATFORM_TEST_VALUE"), "Gr\xC3\xBC\xC3\x9F"
                                                               "e \xE2\x86\x92 x");
    ::setenv("QM_PLATFORM_TEST_VALUE", "", 1);
    EXPECT_EQ(qm::environment_value("QM_PLATFORM_TEST_VALUE"), "");
    ::unsetenv("QM_PLATFORM_TEST_VALUE");
    EXPECT_EQ(qm::environment_value("QM_PLATFORM_TEST_VALUE"), std::nullopt);
}
