#pragma once

// What the program takes from the system by name, in UTF-8 whatever the
// system's own encoding: the command's arguments, the environment, the files
// it opens and the console it writes to.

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

// The environment variable `name` in UTF-8; nothing when it is not set. On
// Windows it comes from the wide environment (the narrow one is in the
// system's code page).
std::optional<std::string> environment_value(const char* name);

// Sets the environment variable `name` to the UTF-8 `value`, or removes it,
// as environment_value reads it back. On Windows a variable cannot hold the
// empty text: setting it to "" removes it.
void set_environment_value(const std::string& name, const std::string& value);
void remove_environment_value(const std::string& name);

// Makes the console show the UTF-8 the program writes (Windows' console
// takes its code page otherwise; elsewhere there is nothing to do).
void use_utf8_console();

}  // namespace qm
