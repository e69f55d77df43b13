#pragma once

// What the command tells the service manager it runs under (systemd's
// notification socket, NOTIFY_SOCKET): that the tunnel is ready, a status
// line, that it is alive (the watchdog), that it stops. Without a service
// manager, and on systems that have none, every call does nothing.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qm::cli {

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // The one this process runs under, from its environment; one that does
    // nothing when there is none.
    static std::unique_ptr<ServiceManager> from_environment();

    // Whether messages go anywhere.
    virtual bool present() const = 0;
    // How often the manager wants to hear that the process is alive; nothing
    // when it does not watch.
    virtual std::optional<std::chrono::microseconds> watchdog_interval() const = 0;

    virtual void ready() = 0;                          // READY=1
    virtual void status(const std::string& line) = 0;  // STATUS=line
    virtual void alive() = 0;                          // WATCHDOG=1
    virtual void stopping() = 0;                       // STOPPING=1
};

}  // namespace qm::cli
