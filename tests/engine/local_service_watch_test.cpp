// The rule that tells from a run's figures whether the local service takes
// its datagrams: a table of figure sequences, each step with the change it
// must report.

#include "engine/run/local_service_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using Change = LocalServiceWatch::Change;

// One look at the figures. Because the counts are running totals, a number repeated from the step
// before means that nothing new happened, and only a rise is an event.
struct Step {
    // Seconds, never going backwards within a case. The table depends on the distances: a reminder
    // is due 60 after the last report, and the quiet time is 3.
    double t;
    std::uint64_t to_local, to_relay, refused;  // running totals
    Change expected;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

constexpr auto none = Change::none;
constexpr auto down = Change::not_answering;
constexpr auto up = Change::answering_again;

const std::vector<Case> cases = {
    {"quiet run reports nothing", {{0, 0, 0, 0, none}, {100, 0, 0, 0, none}}},
    {"answering service reports nothing", {{0.1, 1, 1, 0, none}, {0.2, 5, 5, 0, none}, {9, 9, 9, 0, none}}},
    {"service that never answers but accepts reports nothing", {{0.1, 3, 0, 0, none}, {60, 30, 0, 0, none}}},
    {"first refusal", {{0.1, 1, 0, 0, none}, {0.2, 1, 0, 1, down}}},
    {"a refusal already in the first look", {{0.1, 1, 0, 1, down}}},
    {"refusals that go on are reported once",
     {{0.1, 1, 0, 1, down}, {0.2, 2, 0, 2, none}, {30, 40, 0, 40, none}, {59.9, 80, 0, 80, none}}},
    {"refusals that go on are reported again a minute after the last report",
     {{1, 1, 0, 1, down}, {61, 2, 0, 2, down}, {62, 3, 0, 3, none}, {120.9, 4, 0, 4, none}, {121, 5, 0, 5, down}}},
    {"no more traffic: stays not answering", {{1, 1, 0, 1, down}, {2, 1, 0, 1, none}, {500, 1, 0, 1, none}}},
    {"an answer without a new refusal: answering again",
     {{1, 1, 0, 1, down}, {2, 2, 1, 1, up}, {3, 3, 2, 1, none}}},
    {"an answer in the same look as a refusal is not enough",
     {{1, 1, 0, 1, down}, {2, 3, 1, 2, none}, {3, 3, 1, 2, none}, {4, 4, 2, 2, up}}},
    {"delivered and no refusal for three seconds: answering again",
     {{1, 1, 0, 1, down}, {2, 2, 0, 1, none}, {4.9, 2, 0, 1, none}, {5, 2, 0, 1, up}}},
    {"a refusal soon after a delivery restarts the quiet time",
     {{1, 1, 0, 1, down}, {2, 2, 0, 1, none}, {2.1, 2, 0, 2, none}, {4.5, 3, 0, 2, none}, {7.4, 3, 0, 2, none},
      {7.5, 3, 0, 2, up}}},
    {"quiet time without a delivery is not an answer", {{1, 1, 0, 1, down}, {10, 1, 0, 1, none}}},
    {"down again after answering again reports at once",
     {{1, 1, 0, 1, down}, {2, 2, 1, 1, up}, {3, 3, 1, 2, down}}},
};

TEST(LocalServiceWatch, ReportsEachChangeOnce)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The watch remembers earlier looks, so each case needs a fresh one.
        LocalServiceWatch watch;
        // The test's own model of the state, kept from the expected changes alone and never from
        // the watch's answers.
        std::optional<double> since;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("t=" + std::to_string(s.t));
            TrafficFigures f;
            f.to_local_datagrams = s.to_local;
            f.to_relay_datagrams = s.to_relay;
            f.local_refused = s.refused;
            // The update comes first, since the two state checks below describe the watch after
            // this look.
            EXPECT_EQ(watch.update(f, s.t), s.expected);
            // The state follows the changes; "since" is the start of the
            // refusals, not the time of the last reminder.
            if (s.expected == down && !since)
                since = s.t;
            // Clearing it lets the next report set a new start. In the last case the value goes
            // from 1 to empty and then to 3.
            if (s.expected == up)
                since.reset();
            EXPECT_EQ(watch.not_answering(), since.has_value());
            // Two empty optionals compare equal, so this also holds while the service answers.
            EXPECT_EQ(watch.not_answering_since(), since);
        }
    }
}

}  // namespace
}  // namespace qm
