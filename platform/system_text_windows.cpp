#include "platform/system_text.hpp"

#include "platform/wide_text.hpp"

#include <windows.h>

#include <cstdlib>
#include <locale.h>

namespace qm {

LocalTime local_time(std::time_t t)
{
    LocalTime local;
    ::localtime_s(&local.tm, &t);
    std::tm utc{};
    ::gmtime_s(&utc, &t);
    // The offset as the two broken-down times differ; mktime reads both as
    // local time, so the difference is the zone's offset at `t`.
    utc.tm_isdst = local.tm.tm_isdst;
    local.utc_offset = static_cast<long>(std::difftime(std::mktime(&local.tm), std::mktime(&utc)));
    return local;
}

double parse_double_c(const char* text)
{
    static const _locale_t c_locale = ::_create_locale(LC_NUMERIC, "C");
    return ::_strtod_l(text, nullptr, c_locale);
}

std::string system_error_text(int code)
{
    wchar_t* wide = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    if (length == 0 || !wide)
        return "error " + std::to_string(code);
    DWORD end = length;
    // The system's texts end in a line break and often a full stop.
    while (end > 0 && (wide[end - 1] == L'\r' || wide[end - 1] == L'\n' || wide[end - 1] == L'.'))
        --end;
    std::string text = utf8_text(std::wstring_view(wide, end));
    ::LocalFree(wide);
    return text;
}

}  // namespace qm
