#pragma once

// The process environment, read where the program starts a run or starts
// itself: the only code that reads the program's variables. The runner and
// the run take what is read here as values.

#include "settings/run_config.hpp"
#include "settings/run_settings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The raw value of an environment variable; nullopt when it is unset.
std::optional<std::string> env_value(const char* name);

// A run's settings from the environment as it is now: at every run start.
RunSettings run_settings_from_environment(std::string_view service_host);

// QM_SESSION_IDLE_SEC from the environment: once, when the program starts.
SessionIdleSetting session_idle_from_environment();

}  // namespace qm
