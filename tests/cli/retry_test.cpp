// --retry's schedule: the waits between failed runs grow from 5 s to at most
// 5 minutes and start again after a run that got to "Running"; and the lines
// that announce each wait.

#include "quillmere-tunnel/retry.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace qm::cli {

void PrintTo(const RetrySchedule::Retry& r, std::ostream* os)
{
    *os << "{failures " << r.failures << ", delay_sec " << r.delay_sec << "}";
}

namespace {

using Retry = RetrySchedule::Retry;

TEST(RetryDelay, DoublesFromFiveSecondsUpToFiveMinutes)
{
    const struct {
        int failures;
        int delay_sec;
    } cases[] = {{1, 5},   {2, 10},  {3, 20},  {4, 40},    {5, 80},       {6, 160},
                 {7, 300}, {8, 300}, {9, 300}, {100, 300}, {INT_MAX, 300}};
    for (const auto& c : cases)
        EXPECT_EQ(RetrySchedule::delay_for(c.failures), c.delay_sec) << c.failures << " failures";
}

// A sequence of failed runs, each with whether it had got to "Running".
struct ScheduleCase {
    friend void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<bool> reached_running;
    std::vector<Retry> retries;
};

const ScheduleCase SCHEDULE_CASES[] = {
    {"FailedStartsWaitLongerEachTime",
     {false, false, false, false, false, false, false, false},
     {{1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 80}, {6, 160}, {7, 300}, {8, 300}}},
    // The tunnel ran in between: the next failure is again the first.
    {"ARunThatGotToRunningStartsTheCountAgain",
     {false, false, false, true, false},
     {{1, 5}, {2, 10}, {3, 20}, {1, 5}, {2, 10}}},
    {"RunsThatKeepGettingToRunningWaitTheFirstDelay", {true, true, true}, {{1, 5}, {1, 5}, {1, 5}}},
};

class RetryScheduleRuns : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(RetryScheduleRuns, GiveTheWaitsInTurn)
{
    const ScheduleCase& c = GetParam();
    RetrySchedule schedule;
    std::vector<Retry> got;
    for (const bool reached : c.reached_running)
        got.push_back(schedule.after_failure(reached));
    EXPECT_EQ(got, c.retries);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryScheduleRuns, ::testing::ValuesIn(SCHEDULE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetryLines, SayTheWaitAndTheFailuresInARow)
{
    EXPECT_EQ(human_retry({1, 5}), "trying again in 5 s, after 1 failure in a row");
    EXPECT_EQ(human_retry({7, 300}), "trying again in 300 s, after 7 failures in a row");
    EXPECT_EQ(json_retry({3, 20}, "2026-12-15T10:41:07.123+01:00"),
              R"({"time":"2026-12-15T10:41:07.123+01:00","event":"retry","failures":3,"delay_sec":20})");
}

}  // namespace
}  // namespace qm::cli
