#include "quillmere-tunnel/program.hpp"
#include "quillmere-tunnel/service_host.hpp"

namespace qm::cli {

// A system whose services are not this program's to make: the parser
// refuses the options before any of these could be reached.

int install_service()
{
    return EXIT_USAGE;
}

int uninstall_service()
{
    return EXIT_USAGE;
}

int run_service(const TunnelRun&)
{
    return EXIT_USAGE;
}

void service_running() {}
void service_stopping() {}

bool running_as_service()
{
    return false;
}

}  // namespace qm::cli
