#pragma once

// What the program takes from the system by name, in UTF-8 whatever the
// system's own encoding: the command's arguments and the files it opens.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The command's arguments without the program name, in UTF-8. On Windows
// they come from the process's wide command line (argc/argv there are in
// the console's code page, which loses what it cannot spell).
std::vector<std::string> command_arguments(int argc, char** argv);

// fopen with a UTF-8 path.
std::FILE* open_file(const std::string& path, const char* mode);

// The mode bits (st_mode) of the regular file at `path`; nothing for what is
// not a regular file or cannot be examined. Nothing on Windows, which keeps
// access lists rather than these bits: its C library makes them up from the
// read-only attribute, giving every file the group's and others' bits.
std::optional<unsigned> regular_file_mode(const std::string& path);

}  // namespace qm
