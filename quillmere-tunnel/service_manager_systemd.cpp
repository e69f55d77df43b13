#include "quillmere-tunnel/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace qm::cli {

namespace {

// systemd's notification socket through libsystemd. A message that cannot
// be sent is lost: the manager then sees no readiness or no watchdog, which
// is how it learns of the trouble.
class Systemd final : public ServiceManager {
public:
    Systemd()
    {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        present_ = socket != nullptr && *socket != '\0';
        std::uint64_t usec = 0;
        // WATCHDOG_USEC, for this process (WATCHDOG_PID, when set, names it).
        if (present_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
            watchdog_ = std::chrono::microseconds(usec);
    }

    bool present() const override { return present_; }
    std::optional<std::chrono::microseconds> watchdog_interval() const override { return watchdog_; }

    void ready() override { say("READY=1"); }
    void status(const std::string& line) override { say("STATUS=" + line); }
    void alive() override { say("WATCHDOG=1"); }
    void stopping() override { say("STOPPING=1"); }

private:
    void say(const std::string& message) const
    {
        if (present_)
            static_cast<void>(sd_notify(0, message.c_str()));
    }

    bool present_ = false;
    std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace

std::unique_ptr<ServiceManager> ServiceManager::from_environment()
{
    return std::make_unique<Systemd>();
}

}  // namespace qm::cli
