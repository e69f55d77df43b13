#include "platform/utf8_io.hpp"

#include <sys/stat.h>

namespace qm {

std::vector<std::string> command_arguments(int argc, char** argv)
{
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

std::FILE* open_file(const std::string& path, const char* mode)
{
    return std::fopen(path.c_str(), mode);
}

std::optional<unsigned> regular_file_mode(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return static_cast<unsigned>(status.st_mode);
}

}  // namespace qm
