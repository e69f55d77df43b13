#pragma once

// Setting and removing the process's environment variables, which the
// systems spell differently. On Windows a variable cannot hold the empty
// text: setting it to "" removes it.

#include <cstdlib>
#include <string>

namespace qm::test {

inline void set_env(const std::string& name, const std::string& value)
{
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_env(const std::string& name)
{
#ifdef _WIN32
    ::_putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

}  // namespace qm::test
