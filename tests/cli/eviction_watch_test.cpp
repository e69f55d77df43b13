// When the command says that the session table is full: at the first
// eviction, then at most once a minute while evictions go on, each time with
// the address that gave way last.

#include "quillmere-tunnel/eviction_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qm::cli {
namespace {

// One look: the eviction count and who gave way last, at a time.
struct Step {
    double at;
    std::uint64_t evicted;
    std::uint32_t ip;
    std::uint64_t held;
    std::optional<Eviction> says;
};

TrafficFigures figures(const Step& s)
{
    TrafficFigures f;
    f.sessions_evicted = s.evicted;
    f.evicted_ip = s.ip;
    f.evicted_ip_held = s.held;
    return f;
}

TEST(EvictionWatch, SaysItAtMostOnceAMinuteWhileEvictionsGoOn)
{
    constexpr std::uint32_t A = 0x0971'00cb;  // 203.0.113.9
    constexpr std::uint32_t B = 0x0a71'00cb;  // 203.0.113.10
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"no eviction, nothing said", {{0, 0, 0, 0, {}}, {120, 0, 0, 0, {}}}},
        {"the first eviction at once, the next ones a minute later",
         {{0, 0, 0, 0, {}},
          {1, 5, A, 27100, Eviction{A, 27100}},
          {2, 9, A, 27101, {}},
          {60.9, 20, A, 27100, {}},
          {61, 30, B, 400, Eviction{B, 400}},
          {62, 31, A, 27000, {}}}},
        {"evictions that stop and come back later are said at once",
         {{10, 1, A, 3, Eviction{A, 3}}, {200, 1, A, 3, {}}, {300, 2, B, 7, Eviction{B, 7}}}},
        {"a minute without a new eviction says nothing",
         {{0, 1, A, 2, Eviction{A, 2}}, {61, 1, A, 2, {}}, {62, 1, A, 2, {}}}},
        {"a reminder is due only when evictions still happen",
         {{0, 1, A, 2, Eviction{A, 2}}, {30, 2, A, 2, {}}, {59, 2, A, 2, {}}, {90, 3, A, 5, Eviction{A, 5}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EvictionWatch watch;
        for (const auto& step : c.steps)
            EXPECT_EQ(watch.update(figures(step), step.at), step.says) << "at " << step.at;
    }
}

}  // namespace
}  // namespace qm::cli
