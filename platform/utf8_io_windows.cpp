/*
 * Gives the program UTF-8 arguments, file opening, environment access and console input and output
 * on Windows, converting at each system call through wide_text and utf8_text so that wide strings
 * stay inside these functions.
 */
#include "platform/utf8_io.hpp"

#include "platform/wide_text.hpp"

#include <windows.h>

#include <shellapi.h>

namespace qm {

std::vector<std::string> command_arguments(int, char**)
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (!wide)
        return args;
    // Item 0 is the program's own name and is skipped: a command line of three items gives two
    // arguments.
    for (int i = 1; i < count; ++i)
        args.push_back(utf8_text(wide[i]));
    ::LocalFree(wide);
    return args;
}

std::FILE* open_file(const std::string& path, const char* mode)
{
    return ::_wfopen(wide_text(path).c_str(), wide_text(mode).c_str());
}

std::optional<std::string> environment_value(const char* name)
{
    const wchar_t* value = ::_wgetenv(wide_text(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return utf8_text(value);
}

// The Windows runtime takes an empty value as a removal, which remove_environment_value relies on,
// so a variable cannot be set to empty here.
void set_environment_value(const std::string& name, const std::string& value)
{
    ::_wputenv_s(wide_text(name).c_str(), wide_text(value).c_str());
}

void remove_environment_value(const std::string& name)
{
    ::_wputenv_s(wide_text(name).c_str(), L"");
}

void use_utf8_console()
{
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

}  // namespace qm
