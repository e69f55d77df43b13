/*
 * Counts the process's open descriptors and threads by listing /proc/self, or by asking the system
 * on Windows.
 */
#include "tests/common/process_counts.hpp"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace qm::test {

#ifdef _WIN32

// Windows has handles where Linux has descriptors.
int count_open_fds()
{
    DWORD handles = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? static_cast<int>(handles) : -1;
}

int count_threads()
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    const DWORD self = ::GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    // The snapshot holds the threads of the whole system, so the owner is compared for each entry.
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == self;
    ::CloseHandle(snapshot);
    return n;
}

#else

namespace {

int count_entries(const char* dir)
{
    DIR* d = ::opendir(dir);
    if (d == nullptr)
        return -1;
    // For /proc/self/fd the count includes the descriptor opendir holds, one in each call, so the
    // difference of two counts is unaffected.
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

}  // namespace

int count_open_fds()
{
    return count_entries("/proc/self/fd");
}

int count_threads()
{
    return count_entries("/proc/self/task");
}

#endif

}  // namespace qm::test
