/*
 * Connects the process environment to the settings rules, with env_value as the lookup callback
 * for a run's variables.
 */
#include "settings/environment.hpp"

#include "platform/utf8_io.hpp"

namespace qm {

std::optional<std::string> env_value(const char* name)
{
    return environment_value(name);
}

RunSettings run_settings_from_environment(std::string_view service_host)
{
    return run_settings_from(env_value, service_host);
}

SessionIdleSetting session_idle_from_environment()
{
    return session_idle_from(env_value("QM_SESSION_IDLE_SEC"));
}

}  // namespace qm
