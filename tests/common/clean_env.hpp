#pragma once

// The environment variables a test must not inherit from the shell that runs
// it.

#include "tests/common/env_var.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace qm::test {

// The client under test must reach the loopback services directly, whatever
// proxy the machine running the tests has configured.
inline constexpr std::array<const char*, 8> PROXY_VARIABLES{"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The program's own settings; each test sets those it needs.
inline constexpr std::array<const char*, 12> PROGRAM_VARIABLES{
    "QM_TOKEN",        "QM_BASE_URL",  "QM_LOCAL_HOST",  "QM_HELLO_INTERVAL", "QM_SESSION_IDLE_SEC",
    "QM_MAX_SESSIONS", "QM_DATA_PATH", "QM_UDP_OFFLOAD", "QM_PEER_SOURCE",    "QM_PROXY_PROTOCOL",
    "QM_ALLOW",        "QM_DENY"};

// A service manager's: a test's program must never notify the manager (or
// feed the watchdog) of whatever runs the tests.
inline constexpr std::array<const char*, 3> SERVICE_MANAGER_VARIABLES{"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

// True for a variable of either list: one that neither this process nor a
// program it starts may take from the shell.
inline bool must_not_inherit(std::string_view name)
{
    const auto named = [name](const char* listed) { return name == listed; };
    return std::any_of(PROXY_VARIABLES.begin(), PROXY_VARIABLES.end(), named) ||
           std::any_of(PROGRAM_VARIABLES.begin(), PROGRAM_VARIABLES.end(), named) ||
           std::any_of(SERVICE_MANAGER_VARIABLES.begin(), SERVICE_MANAGER_VARIABLES.end(), named);
}

inline void unset_proxy_variables()
{
    for (const char* name : PROXY_VARIABLES)
        unset_env(name);
}

// Both lists, for the whole process.
inline void unset_inherited_environment()
{
    unset_proxy_variables();
    for (const char* name : PROGRAM_VARIABLES)
        unset_env(name);
    for (const char* name : SERVICE_MANAGER_VARIABLES)
        unset_env(name);
}

}  // namespace qm::test
