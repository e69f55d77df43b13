#pragma once

// Windows only: its system calls take and give UTF-16 ("wide") texts, the
// program's texts are UTF-8. Both ways lose nothing a valid text holds; an
// invalid sequence becomes U+FFFD.

#include <string>
#include <string_view>

namespace qm {

std::wstring wide_text(std::string_view utf8);
std::string utf8_text(std::wstring_view wide);

}  // namespace qm
