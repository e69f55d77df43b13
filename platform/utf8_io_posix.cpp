#include "platform/utf8_io.hpp"

namespace qm {

std::vector<std::string> command_arguments(int argc, char** argv)
{
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

std::FILE* open_file(const std::string& path, const char* mode)
{
    return std::fopen(path.c_str(), mode);
}

}  // namespace qm
