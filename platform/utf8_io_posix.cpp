/*
 * Hands arguments, paths and variables over as the bytes the system holds, with no conversion.
 */
#include "platform/utf8_io.hpp"

#include <cstdlib>

namespace qm {

std::vector<std::string> command_arguments(int argc, char** argv)
{
    // With an argc of 0 there is no program name to skip, and the range is empty.
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

std::FILE* open_file(const std::string& path, const char* mode)
{
    return std::fopen(path.c_str(), mode);
}

std::optional<std::string> environment_value(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to "" is not null and comes back as empty text.
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

void set_environment_value(const std::string& name, const std::string& value)
{
    ::setenv(name.c_str(), value.c_str(), 1);
}

void remove_environment_value(const std::string& name)
{
    ::unsetenv(name.c_str());
}

void use_utf8_console() {}

}  // namespace qm
