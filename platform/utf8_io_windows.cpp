/*
 * Converts between the program's UTF-8 and the wide texts of the Windows API, so that arguments,
 * paths and variables do not pass through the system's code page.
 */
#include "platform/utf8_io.hpp"

#include <windows.h>

#include <shellapi.h>

namespace qm {

namespace {

std::string to_utf8(const wchar_t* wide)
{
    // The first call only measures. The length -1 means up to and including the terminating zero,
    // so "abc" gives 4, and pop_back() below brings the text back to 3.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // 0 is a failed conversion and 1 is the terminating zero alone: both give an empty text.
    if (size <= 1)
        return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminating zero
    return text;
}

std::wstring to_wide(const std::string& text)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
    wide.pop_back();
    return wide;
}

}  // namespace

std::vector<std::string> command_arguments(int, char**)
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (!wide)
        return args;
    // wide[0] is the program name. The array and its strings are one allocation, so a single
    // LocalFree after the copying releases them together.
    for (int i = 1; i < count; ++i)
        args.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

std::FILE* open_file(const std::string& path, const char* mode)
{
    return ::_wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
}

std::optional<std::string> environment_value(const char* name)
{
    const wchar_t* value = ::_wgetenv(to_wide(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return to_utf8(value);
}

void set_environment_value(const std::string& name, const std::string& value)
{
    ::_wputenv_s(to_wide(name).c_str(), to_wide(value).c_str());
}

void remove_environment_value(const std::string& name)
{
    ::_wputenv_s(to_wide(name).c_str(), L"");
}

void use_utf8_console()
{
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

}  // namespace qm
