#include "quillmere-tunnel/service_host.hpp"
#include "quillmere-tunnel/service_manager.hpp"

namespace qm::cli {

namespace {

// Run from a console: nothing to tell.
class NoServiceManager final : public ServiceManager {
public:
    bool present() const override { return false; }
    std::optional<std::chrono::microseconds> watchdog_interval() const override { return std::nullopt; }
    void ready() override {}
    void status(const std::string&) override {}
    void alive() override {}
    void stopping() override {}
};

// Run as the service. It runs (and takes stops) from the moment the checks
// before any request have passed, not from the tunnel's "Running": with
// --retry an unreachable relay may hold that off for minutes, and a service
// still starting by then is taken for hung and cannot be stopped. The
// tunnel's own state is in the log.
class WindowsService final : public ServiceManager {
public:
    WindowsService() { service_running(); }
    bool present() const override { return true; }
    std::optional<std::chrono::microseconds> watchdog_interval() const override { return std::nullopt; }
    void ready() override {}
    void status(const std::string&) override {}
    void alive() override {}
    void stopping() override { service_stopping(); }
};

}  // namespace

std::unique_ptr<ServiceManager> ServiceManager::from_environment()
{
    if (running_as_service())
        return std::make_unique<WindowsService>();
    return std::make_unique<NoServiceManager>();
}

}  // namespace qm::cli
