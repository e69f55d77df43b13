// The child-process driver: the environment a started program gets.

#include "tests/common/clean_env.hpp"
#include "tests/common/program_process.hpp"
#include "tests/common/scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

TEST(ProgramProcess, StartsTheProgramWithoutTheSettingsAndProxiesOfTheShell)
{
    // Every listed variable set in this process, beside one it may pass on.
    std::vector<std::unique_ptr<ScopedEnv>> shell;
    // These objects live until the test body ends, so the variables are still set here when the
    // child is started; each ScopedEnv puts the old value back afterwards.
    for (const char* name : PROXY_VARIABLES)
        shell.push_back(std::make_unique<ScopedEnv>(name, "http://127.0.0.1:9"));
    for (const char* name : PROGRAM_VARIABLES)
        shell.push_back(std::make_unique<ScopedEnv>(name, "from-the-shell"));
    shell.push_back(std::make_unique<ScopedEnv>("QMTEST_PASSED_ON", "yes"));
    shell.push_back(std::make_unique<ScopedEnv>("QMTEST_UNSET", "no"));

    ProgramLaunch launch;
    launch.path = "/usr/bin/env";
    launch.env = {{"QM_LOCAL_HOST", "127.0.0.1"}};
    launch.unset = {"QMTEST_UNSET"};
    ProgramProcess env(launch);
    // Run without arguments, env prints its environment and exits with 0. The wait comes before
    // lines(), since it is what reads the pipes to the program's end; lines taken earlier could
    // miss variables.
    ASSERT_EQ(env.wait_for_exit(10s), 0) << env.err();

    const std::vector<std::string> lines = env.lines();
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("QMTEST_PASSED_ON=yes"));
    EXPECT_TRUE(has("QM_LOCAL_HOST=127.0.0.1"));  // what the launch sets wins
    for (const auto& line : lines) {
        // Cuts at the first '=': "A=b=c" gives "A". A line without '=' gives npos, and substr then
        // takes the whole line as the name.
        const std::string name = line.substr(0, line.find('='));
        EXPECT_FALSE(must_not_inherit(name) && name != "QM_LOCAL_HOST") << line;
        EXPECT_NE(name, "QMTEST_UNSET");
    }
}

}  // namespace
}  // namespace qm::test
