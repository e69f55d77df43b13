#include "quillmere-tunnel/service_manager.hpp"

namespace qm::cli {

namespace {

// A system without a service manager to notify: nothing to say.
class NoServiceManager final : public ServiceManager {
public:
    bool present() const override { return false; }
    std::optional<std::chrono::microseconds> watchdog_interval() const override { return std::nullopt; }
    void ready() override {}
    void status(const std::string&) override {}
    void alive() override {}
    void stopping() override {}
};

}  // namespace

std::unique_ptr<ServiceManager> ServiceManager::from_environment()
{
    return std::make_unique<NoServiceManager>();
}

}  // namespace qm::cli
