// The descriptor limit the program lifts at start, on this process's own
// limit (each test runs in a process of its own).

#include "engine/io/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

using namespace qm;

namespace {

// Puts the soft limit back as it was, whatever the test did.
class SavedLimit {
public:
    SavedLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~SavedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    const rlimit& saved() const { return saved_; }

private:
    rlimit saved_{};
};

rlimit current()
{
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now;
}

}  // namespace

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne)
{
    SavedLimit guard;
    const rlimit hard = guard.saved();
    struct Case {
        const char* name;
        rlim_t soft;
    };
    // A desktop session's default, the least a process can live with, and a
    // soft limit already at the hard one (nothing to change).
    const Case cases[] = {
        {"desktop default", std::min<rlim_t>(1024, hard.rlim_max)},
        {"barely enough", std::min<rlim_t>(64, hard.rlim_max)},
        {"already at the hard limit", hard.rlim_max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rlimit lowered = hard;
        lowered.rlim_cur = c.soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

        const std::uint64_t in_force = raise_descriptor_limit();

        const rlimit after = current();
        EXPECT_EQ(after.rlim_cur, hard.rlim_max);
        EXPECT_EQ(after.rlim_max, hard.rlim_max) << "the hard limit is left alone";
        const std::uint64_t expected = after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur;
        EXPECT_EQ(in_force, expected);
    }
}
