#include "tests/common/under_wine.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qm::test {

bool running_under_wine()
{
#ifdef _WIN32
    // Wine's ntdll has a function of its own that Windows' lacks.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace qm::test
