#pragma once

// Setting and removing the process's environment variables in UTF-8, as the
// program reads them (the platform layer's wide environment on Windows). On
// Windows a variable cannot hold the empty text: setting it to "" removes it.

#include "platform/utf8_io.hpp"

#include <string>

namespace qm::test {

inline void set_env(const std::string& name, const std::string& value)
{
    set_environment_value(name, value);
}

inline void unset_env(const std::string& name)
{
    remove_environment_value(name);
}

}  // namespace qm::test
