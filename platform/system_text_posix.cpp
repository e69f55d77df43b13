/*
 * Answers from the C library's own calls for time, numbers and error texts.
 */
#include "platform/system_text.hpp"

#include <cstdlib>
#include <cstring>

#include <locale.h>

namespace qm {

LocalTime local_time(std::time_t t)
{
    LocalTime local;
    ::localtime_r(&t, &local.tm);
    // tm_gmtoff already counts seconds east of UTC, the sign LocalTime wants.
    local.utc_offset = local.tm.tm_gmtoff;
    return local;
}

double parse_double_c(const char* text)
{
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return ::strtod_l(text, nullptr, c_locale);
}

std::string system_error_text(int code)
{
    return std::strerror(code);
}

}  // namespace qm
