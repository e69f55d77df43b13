/*
 * Converts between UTF-8 and UTF-16 in two calls each way: the first asks for the size, the second
 * fills a string of that size.
 */
#include "platform/wide_text.hpp"

#include <windows.h>

namespace qm {

std::wstring wide_text(std::string_view utf8)
{
    std::wstring out;
    // The length is passed explicitly, so the view needs no terminator and the size counts none.
    const int length = static_cast<int>(utf8.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), size);
    }
    return out;
}

std::string utf8_text(std::wstring_view wide)
{
    std::string out;
    const int length = static_cast<int>(wide.size());
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    // Empty input or a failed call gives a size of 0, and the result stays empty.
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), size, nullptr, nullptr);
    }
    return out;
}

}  // namespace qm
