#pragma once

// What the program takes from the system by name, in UTF-8 whatever the
// system's own encoding: the command's arguments and the files it opens.

#include <cstdio>
#include <string>
#include <vector>

namespace qm {

// The command's arguments without the program name, in UTF-8. On Windows
// they come from the process's wide command line (argc/argv there are in
// the console's code page, which loses what it cannot spell).
std::vector<std::string> command_arguments(int argc, char** argv);

// fopen with a UTF-8 path.
std::FILE* open_file(const std::string& path, const char* mode);

}  // namespace qm
