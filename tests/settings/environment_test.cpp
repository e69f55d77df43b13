// The reader of the process environment: each call reads the variables as
// they are at that moment, and what it gave is a value that later changes
// of the environment leave alone.

#include "settings/environment.hpp"

#include "tests/common/env_var.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace qm;
using namespace qm::test;

namespace {

// Names that the fixture clears around each test. A variable set by a test has to be listed here,
// or its value stays in the process and reaches the next test.
constexpr std::array<const char*, 6> VARIABLES{"QM_BASE_URL",     "QM_LOCAL_HOST", "QM_HELLO_INTERVAL",
                                               "QM_MAX_SESSIONS", "QM_DATA_PATH",  "QM_SESSION_IDLE_SEC"};

class Environment : public ::testing::Test {
protected:
    // Clearing before the test as well keeps out values inherited from the shell that started the
    // run, which would upset the checks on defaults.
    void SetUp() override { unset_all(); }
    void TearDown() override { unset_all(); }

    static void unset_all()
    {
        for (const char* name : VARIABLES)
            unset_env(name);
    }
};

TEST_F(Environment, RunSettingsAreTheVariablesAtTheCall)
{
    set_env("QM_BASE_URL", "http://127.0.0.1:1");
    set_env("QM_LOCAL_HOST", "::1");
    set_env("QM_HELLO_INTERVAL", "2");
    set_env("QM_MAX_SESSIONS", "7");
    set_env("QM_DATA_PATH", "epoll");
    const RunSettings first = run_settings_from_environment("svc.example");

    // Each variable is changed or unset before anything is checked, so a first result still tied
    // to the environment, or a second one served from a cache, would fail below.
    set_env("QM_BASE_URL", "http://127.0.0.1:2");
    unset_env("QM_LOCAL_HOST");
    set_env("QM_HELLO_INTERVAL", "fast");
    unset_env("QM_MAX_SESSIONS");
    set_env("QM_DATA_PATH", "auto");
    const RunSettings second = run_settings_from_environment("svc.example");

    EXPECT_EQ(first.base_url, "http://127.0.0.1:1");
    EXPECT_EQ(first.local_host, "::1");
    EXPECT_EQ(first.hello_interval.value(), 2.0);
    EXPECT_EQ(first.max_sessions.value(), 7u);
    EXPECT_EQ(first.data_path.value(), DataPathChoice::epoll);

    EXPECT_EQ(second.base_url, "http://127.0.0.1:2");
    EXPECT_EQ(second.local_host, "127.0.0.1");
    // Text that is no number does not stop the read: the error stays in this one field, quoting
    // the text, and the other fields still hold their values.
    EXPECT_EQ(second.hello_interval.error(), "QM_HELLO_INTERVAL is not a number: 'fast'");
    // Unset reads as 0, not as the 7 seen by the first call.
    EXPECT_EQ(second.max_sessions.value(), 0u);
    EXPECT_EQ(second.data_path.value(), DataPathChoice::automatic);
}

TEST_F(Environment, UnsetGivesTheDefaultsForTheServiceHost)
{
    const RunSettings settings = run_settings_from_environment("svc.example");
    // The host argument matters only while QM_BASE_URL is unset: "svc.example" gains an https
    // scheme, whereas a set URL is taken whole.
    EXPECT_EQ(settings.base_url, "https://svc.example");
    EXPECT_EQ(settings.local_host, "127.0.0.1");
    EXPECT_EQ(settings.hello_interval.value(), 1.0);
}

TEST_F(Environment, SessionIdleIsTheVariableAtTheCall)
{
    set_env("QM_SESSION_IDLE_SEC", "30");
    const SessionIdleSetting first = session_idle_from_environment();
    set_env("QM_SESSION_IDLE_SEC", "later");
    const SessionIdleSetting second = session_idle_from_environment();

    EXPECT_TRUE(first.ok());
    EXPECT_EQ(first.seconds, 30.0);
    EXPECT_EQ(second.error, "QM_SESSION_IDLE_SEC is not a number: 'later'");
}

}  // namespace
