// The pace at which a reader drains its sockets: it waits once a receive
// came back short, and gives the loop a turn after a full budget of
// datagrams that found more waiting.

#include "engine/data_path/drain_pace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qm::DrainPace;

namespace {

// One step of a reader: what it got from a receive ("t<count>/<asked>"),
// a failed receive ("f"), or the pace's answer it expects before the next
// receive ("R" receive, "W" wait, "Y" yield).
struct PaceCase {
    const char* name;
    int budget;
    std::vector<std::string> steps;
};

class DrainPaceTable : public ::testing::TestWithParam<PaceCase> {};

TEST_P(DrainPaceTable, AnswersEachStepAsTheRuleSays)
{
    const PaceCase& c = GetParam();
    DrainPace pace(c.budget);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const std::string& step = c.steps[i];
        if (step[0] == 't') {
            const auto slash = step.find('/');
            pace.took(std::stoul(step.substr(1, slash - 1)), std::stoul(step.substr(slash + 1)));
        } else if (step == "f") {
            pace.failed();
        } else {
            const char expected = step[0];
            const DrainPace::Next next = pace.next();
            const char got = next == DrainPace::Next::receive ? 'R' : next == DrainPace::Next::wait ? 'W' : 'Y';
            EXPECT_EQ(got, expected) << "step " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DrainPaceTable,
    ::testing::Values(
        // A fresh reader receives before it ever waits: data may be waiting.
        PaceCase{"first_receive_before_any_wait", 4, {"R"}},
        // Fewer than asked for: drained, so the next step is a wait.
        PaceCase{"short_receive_waits", 4, {"R", "t1/16", "W", "t0/16", "W"}},
        // Nothing waiting (would block) counts as a short receive.
        PaceCase{"empty_receive_waits", 4, {"R", "t0/16", "W"}},
        // Full receives go on until the budget, then one yield, then again.
        PaceCase{"full_receives_yield_at_the_budget", 4, {"t2/2", "R", "t2/2", "Y", "t2/2", "R", "t2/2", "Y"}},
        // A wait starts a new batch: the datagrams before it do not count.
        PaceCase{"wait_starts_a_new_batch", 4, {"t3/4", "W", "t3/3", "R", "t1/1", "Y"}},
        // A failed receive counts as one and is tried again at once.
        PaceCase{"failed_receive_counts_as_one", 2, {"t0/1", "f", "R", "f", "Y", "R"}},
        // A receive limited by the room left upstream is full when it takes
        // all it asked for, even if that is less than its batch.
        PaceCase{"limited_receive_that_fills_is_not_drained", 64, {"t3/3", "R"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
