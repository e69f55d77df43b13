// Which HELLOs reach the log: the first, then one line when they stop for
// more than five intervals and one when they come again.

#include "quillmere-tunnel/hello_watch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qm::cli {
namespace {

using Say = HelloWatch::Say;

// One step: a HELLO at `at`, or (hello = false) a look at the clock.
struct Step {
    bool hello;
    double at;
    Say says;
};

struct WatchCase {
    friend void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    double interval;
    std::vector<Step> steps;
};

const WatchCase CASES[] = {
    {"OnlyTheFirstOfRegularHellos", 1.0,
     {{true, 0.0, Say::first}, {false, 0.5, Say::nothing}, {true, 1.0, Say::nothing}, {true, 2.0, Say::nothing},
      {false, 6.9, Say::nothing}}},
    {"NothingBeforeTheFirst", 1.0, {{false, 100.0, Say::nothing}, {true, 101.0, Say::first}}},
    // Exactly five intervals is not yet a silence; a little more is, once.
    {"SilenceAfterMoreThanFiveIntervals", 1.0,
     {{true, 0.0, Say::first}, {false, 5.0, Say::nothing}, {false, 5.01, Say::silent}, {false, 9.0, Say::nothing},
      {false, 60.0, Say::nothing}, {true, 61.0, Say::resumed}, {true, 62.0, Say::nothing}}},
    {"ASecondSilence", 0.25,
     {{true, 0.0, Say::first}, {false, 1.3, Say::silent}, {true, 1.4, Say::resumed}, {false, 2.6, Say::nothing},
      {false, 2.7, Say::silent}, {true, 3.0, Say::resumed}}},
    // HELLOs that come late but before the silence say nothing.
    {"LateButNotSilent", 2.0,
     {{true, 0.0, Say::first}, {true, 9.9, Say::nothing}, {false, 19.8, Say::nothing}, {false, 20.0, Say::silent}}},
    // An infinite interval sends one HELLO: never a silence.
    {"InfiniteInterval", std::numeric_limits<double>::infinity(),
     {{true, 0.0, Say::first}, {false, 1e9, Say::nothing}}},
};

class HelloWatchSteps : public ::testing::TestWithParam<WatchCase> {};

TEST_P(HelloWatchSteps, SayWhatALogShows)
{
    HelloWatch watch(GetParam().interval);
    for (const Step& s : GetParam().steps)
        EXPECT_EQ(s.hello ? watch.hello(s.at) : watch.tick(s.at), s.says)
            << (s.hello ? "hello at " : "tick at ") << s.at;
}

INSTANTIATE_TEST_SUITE_P(Cases, HelloWatchSteps, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::cli
