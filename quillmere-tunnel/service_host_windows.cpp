#include "quillmere-tunnel/service_host.hpp"

#include "platform/output_write.hpp"
#include "platform/stop_requests.hpp"
#include "platform/system_text.hpp"
#include "platform/wide_text.hpp"
#include "quillmere-tunnel/line_output.hpp"
#include "quillmere-tunnel/program.hpp"
#include "quillmere-tunnel/visible_text.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <cstdio>
#include <mutex>
#include <optional>
#include <variant>

namespace qm::cli {

namespace {

// The service runs as LocalSystem: the token file's access list names
// Administrators and SYSTEM, nobody else.
//
// The folder of the token file and the log: administrators and SYSTEM may
// change it, users may read it (the log); nobody else creates files there.
constexpr const wchar_t* FOLDER_SECURITY = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The token file: owned by Administrators, open to Administrators and SYSTEM
// only, whatever the folder hands down.
constexpr const wchar_t* TOKEN_SECURITY = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

constexpr const wchar_t* DESCRIPTION =
    L"Makes the UDP server on this machine reachable at a public address on the Quillmere relay.";

// A log that grows past this is moved aside to service.old.log when the
// service starts.
constexpr LONGLONG LOG_LIMIT_BYTES = 8 * 1024 * 1024;
// How long a STOP_PENDING service may take: the run's stop limit, its join
// and the last lines, with room to spare.
constexpr DWORD STOP_WAIT_HINT_MS = 5000;
constexpr DWORD START_WAIT_HINT_MS = 10000;
// How long --uninstall-service waits for a running service to stop.
constexpr int UNINSTALL_STOP_POLLS = 120;
constexpr DWORD UNINSTALL_STOP_POLL_MS = 250;
// The restarts after a crash (a stop with an exit code is no crash).
constexpr DWORD CRASH_RESTART_MS = 5000;
constexpr DWORD CRASH_COUNT_RESET_SEC = 24 * 60 * 60;

void say(const std::string& line)
{
    standard_output().put(line);
}

// "what: the system's text"; a refusal says that it needs an administrator.
int fail(const std::string& what, DWORD code)
{
    std::string message = what + ": " + system_error_text(static_cast<int>(code));
    if (code == ERROR_ACCESS_DENIED)
        message += " (run it from a command prompt opened as administrator)";
    standard_error().put(program_message(message));
    return EXIT_FAILED;
}

struct ServiceHandle {
    SC_HANDLE handle = nullptr;
    ~ServiceHandle()
    {
        if (handle)
            ::CloseServiceHandle(handle);
    }
};

// %ProgramData%\Quillmere Tunnel
std::optional<std::wstring> data_folder()
{
    wchar_t path[MAX_PATH];
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
        return std::nullopt;
    return std::wstring(path) + L"\\" + wide_text(SERVICE_DISPLAY_NAME);
}

std::wstring token_path(const std::wstring& folder)
{
    return folder + L"\\token.txt";
}

std::wstring log_path(const std::wstring& folder)
{
    return folder + L"\\service.log";
}

// Gives `path` the access list (and owner, where it names one) of `sddl`,
// shutting out what its folder would hand down. A system error code.
DWORD secure(const std::wstring& path, const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return ::GetLastError();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner)
        what |= OWNER_SECURITY_INFORMATION;
    std::wstring name = path;
    const DWORD result = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    return result;
}

// The folder and the token file, made if missing and secured either way. A
// token file that is there keeps its content. Whether it holds anything.
std::variant<bool, int> make_token_file(const std::wstring& folder)
{
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail("cannot make the folder " + utf8_text(folder), ::GetLastError());
    if (const DWORD e = secure(folder, FOLDER_SECURITY); e != ERROR_SUCCESS)
        return fail("cannot restrict the folder " + utf8_text(folder), e);
    const std::wstring token = token_path(folder);
    HANDLE file = ::CreateFileW(token.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("cannot make the token file " + utf8_text(token), ::GetLastError());
    LARGE_INTEGER size{};
    ::GetFileSizeEx(file, &size);
    ::CloseHandle(file);
    if (const DWORD e = secure(token, TOKEN_SECURITY); e != ERROR_SUCCESS)
        return fail("cannot restrict the token file " + utf8_text(token), e);
    return size.QuadPart > 0;
}

std::wstring program_path()
{
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path;
}

// `arg` as the C runtime splits a command line back: in quotes, with the
// backslashes before a quote doubled.
std::wstring quoted(const std::wstring& arg)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// What the service manager runs: this program by its full path, with the
// arguments that came before --install-service (a test driver's; none for
// the command itself) and --service in its place.
std::wstring service_command()
{
    std::wstring command = quoted(program_path());
    int count = 0;
    if (wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 1; i + 1 < count; ++i)
            command += L" " + quoted(args[i]);
        ::LocalFree(args);
    }
    return command + L" --service";
}

// What the service manager is told of the service while it runs.
struct Host {
    const TunnelRun* run = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    std::mutex mutex;
    int exit_status = EXIT_STOPPED;
    bool active = false;
};

Host host;

// A pending state's checkpoint grows with each report of it; a stop is
// accepted only while the service runs.
void report(DWORD state, DWORD wait_hint_ms, int exit_status = EXIT_STOPPED)
{
    const std::lock_guard lock(host.mutex);
    if (!host.handle)
        return;
    SERVICE_STATUS& s = host.status;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    s.dwCheckPoint = pending && s.dwCurrentState == state ? s.dwCheckPoint + 1 : (pending ? 1 : 0);
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    s.dwWaitHint = wait_hint_ms;
    s.dwWin32ExitCode = exit_status == EXIT_STOPPED ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    s.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    ::SetServiceStatus(host.handle, &s);
}

// The service manager's stop, or the system's shutdown: the run stops as
// on Ctrl+C.
DWORD WINAPI on_control(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
        request_stop();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The command's lines go to the log, appended; a log grown past its limit
// is moved aside first.
bool open_log(const std::wstring& folder)
{
    const std::wstring log = log_path(folder);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &data) &&
        ((static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) > LOG_LIMIT_BYTES)
        ::MoveFileExW(log.c_str(), (folder + L"\\service.old.log").c_str(), MOVEFILE_REPLACE_EXISTING);
    return send_outputs_to_file(utf8_text(log));
}

void WINAPI service_main(DWORD, LPWSTR*)
{
    std::wstring name = wide_text(SERVICE_NAME);
    {
        const std::lock_guard lock(host.mutex);
        host.handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), on_control, nullptr);
        if (!host.handle)
            return;
    }
    report(SERVICE_START_PENDING, START_WAIT_HINT_MS);
    const auto folder = data_folder();
    if (!folder || !open_log(*folder)) {
        const std::lock_guard lock(host.mutex);
        host.status.dwCurrentState = SERVICE_STOPPED;
        host.status.dwControlsAccepted = 0;
        host.status.dwWin32ExitCode = folder ? ::GetLastError() : ERROR_PATH_NOT_FOUND;
        ::SetServiceStatus(host.handle, &host.status);
        host.exit_status = EXIT_FAILED;
        return;
    }
    // A run whose stop is held up by a request in flight ends the process at
    // once: the service has stopped all the same.
    on_process_end_now([](int status) { report(SERVICE_STOPPED, 0, status); });
    host.exit_status = (*host.run)(service_run_arguments(utf8_text(token_path(*folder))));
    report(SERVICE_STOPPED, 0, host.exit_status);
}

}  // namespace

int install_service()
{
    const auto folder = data_folder();
    if (!folder)
        return fail("cannot find the folder for programs' data", ERROR_PATH_NOT_FOUND);
    const auto token = make_token_file(*folder);
    if (const int* status = std::get_if<int>(&token))
        return *status;

    ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
    if (!manager.handle)
        return fail("cannot open the service manager", ::GetLastError());
    const std::wstring name = wide_text(SERVICE_NAME);
    const std::wstring display = wide_text(SERVICE_DISPLAY_NAME);
    const std::wstring command = service_command();
    constexpr DWORD ACCESS = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START;
    // LocalSystem (no account named).
    ServiceHandle service{::CreateServiceW(manager.handle, name.c_str(), display.c_str(), ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
    bool updated = false;
    if (!service.handle && ::GetLastError() == ERROR_SERVICE_EXISTS) {
        // Installed before: it runs this program now, from wherever it is.
        service.handle = ::OpenServiceW(manager.handle, name.c_str(), ACCESS);
        if (service.handle &&
            !::ChangeServiceConfigW(service.handle, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str()))
            return fail("cannot update the service " + std::string(SERVICE_NAME), ::GetLastError());
        updated = true;
    }
    if (!service.handle)
        return fail("cannot install the service " + std::string(SERVICE_NAME), ::GetLastError());

    std::wstring description = DESCRIPTION;
    SERVICE_DESCRIPTIONW about{description.data()};
    if (!::ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &about))
        return fail("cannot describe the service " + std::string(SERVICE_NAME), ::GetLastError());
    // A crash is restarted after 5 s; a run that fails is --retry's.
    SC_ACTION restarts[3] = {{SC_ACTION_RESTART, CRASH_RESTART_MS},
                             {SC_ACTION_RESTART, CRASH_RESTART_MS},
                             {SC_ACTION_RESTART, CRASH_RESTART_MS}};
    SERVICE_FAILURE_ACTIONSW on_crash{CRASH_COUNT_RESET_SEC, nullptr, nullptr, 3, restarts};
    if (!::ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS, &on_crash))
        return fail("cannot set the service's restarts after a crash", ::GetLastError());

    const std::string token_file = utf8_text(token_path(*folder));
    say(std::string(updated ? "Updated" : "Installed") + " the service " + std::string(SERVICE_NAME) + " (" +
        std::string(SERVICE_DISPLAY_NAME) +
        "): it starts at boot, without a login, and runs the tunnel with renewal and --retry.");
    if (std::get<bool>(token))
        say("Its token is in " + token_file + ".");
    else
        say("Put the tunnel's token in " + token_file + " (administrators and the service alone can read it).");
    say("Start it now with: sc start " + std::string(SERVICE_NAME) + "; its lines go to " +
        utf8_text(log_path(*folder)) + ".");
    return EXIT_STOPPED;
}

int uninstall_service()
{
    ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.handle)
        return fail("cannot open the service manager", ::GetLastError());
    const std::wstring name = wide_text(SERVICE_NAME);
    ServiceHandle service{::OpenServiceW(manager.handle, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
    if (!service.handle) {
        if (::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
            return fail("cannot open the service " + std::string(SERVICE_NAME), ::GetLastError());
        say("No service " + std::string(SERVICE_NAME) + " is installed: nothing to remove.");
        return EXIT_STOPPED;
    }
    SERVICE_STATUS status{};
    if (::QueryServiceStatus(service.handle, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        if (!::ControlService(service.handle, SERVICE_CONTROL_STOP, &status) &&
            ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE && ::GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
            return fail("cannot stop the service " + std::string(SERVICE_NAME), ::GetLastError());
        for (int poll = 0; poll < UNINSTALL_STOP_POLLS && status.dwCurrentState != SERVICE_STOPPED; ++poll) {
            ::Sleep(UNINSTALL_STOP_POLL_MS);
            if (!::QueryServiceStatus(service.handle, &status))
                break;
        }
        if (status.dwCurrentState != SERVICE_STOPPED)
            say("The service " + std::string(SERVICE_NAME) +
                " has not stopped yet: the service manager removes it once it has.");
    }
    if (!::DeleteService(service.handle) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return fail("cannot remove the service " + std::string(SERVICE_NAME), ::GetLastError());
    const auto folder = data_folder();
    say("Removed the service " + std::string(SERVICE_NAME) + "." +
        (folder ? " Its token file and log stay in " + utf8_text(*folder) + "." : std::string()));
    return EXIT_STOPPED;
}

int run_service(const TunnelRun& run)
{
    host.run = &run;
    host.active = true;
    std::wstring name = wide_text(SERVICE_NAME);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        const DWORD code = ::GetLastError();
        host.active = false;
        if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            standard_error().put(program_message(
                "--service is for the service manager: install the service with --install-service, then "
                "start it with: sc start " +
                std::string(SERVICE_NAME)));
            return EXIT_USAGE;
        }
        return fail("cannot reach the service manager", code);
    }
    return host.exit_status;
}

void service_running()
{
    report(SERVICE_RUNNING, 0);
}

void service_stopping()
{
    report(SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
}

bool running_as_service()
{
    return host.active;
}

}  // namespace qm::cli
