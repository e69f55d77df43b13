#pragma once

// The command as a Windows service: it installs and removes itself in the
// service manager, and runs the tunnel under it. The service runs the
// tunnel as the Linux unit does: the token from a file that only
// administrators and the service can read, renewal on, --retry's back-off.
// Other systems have no such options (a systemd unit runs the command
// there): the parser refuses them, and these functions are never called.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::cli {

// Whether this build has --install-service, --uninstall-service and
// --service: Windows' has.
inline constexpr bool SERVICE_HOST_BUILT = QM_SERVICE_HOST;

inline constexpr std::string_view SERVICE_NAME = "QuillmereTunnel";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Quillmere Tunnel";

// The command line the service runs the tunnel with, given its token file.
std::vector<std::string> service_run_arguments(const std::string& token_file);

// --install-service: creates the service (or points an existing one at
// this program again) and its token file; prints where the token goes.
// --uninstall-service: stops the service and deletes it. Each prints what
// it did or why it could not, and returns the exit status.
int install_service();
int uninstall_service();

// --service: hands the process to the service manager, which calls back on
// a thread of its own; there `run` runs the tunnel with the service's
// arguments, its lines going to the service's log file. Returns the exit
// status once the service has stopped.
using TunnelRun = std::function<int(const std::vector<std::string>& args)>;
int run_service(const TunnelRun& run);

// While run_service runs the tunnel, what the service manager is told;
// elsewhere they do nothing. The run's checks have passed and it starts:
// the service runs, and takes stop requests.
void service_running();
// The run stops.
void service_stopping();
// Whether this process runs as the service.
bool running_as_service();

}  // namespace qm::cli
