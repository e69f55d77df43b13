#pragma once

// The relay side of the tunnel protocol, on loopback: one UDP socket per
// tunnel, bound to the relay IP and the tunnel's public port. The client
// sends its HELLOs and upstream frames there and remote peers send their
// datagrams there too; the source address tells them apart (the client is
// whoever last sent a HELLO with the tunnel's token).

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "event_log.hpp"
#include "options.hpp"

namespace qm::sandbox {

class Relay {
public:
    // Binds every tunnel's socket at once, so the public ports are known
    // before the sandbox reports itself ready. Throws std::runtime_error.
    Relay(const Ip4Bytes& relay_ip, std::vector<TunnelSetup> tunnels, DownFraming downstream, EventLog& log);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The tunnels with their bound public ports.
    std::vector<TunnelSetup> tunnels() const;

    void start();
    void stop();  // returns once the relay thread has ended

private:
    struct Tunnel {
        TunnelSetup setup;
        int fd = -1;
        std::optional<sockaddr_in> client;       // learned from HELLOs
        std::optional<sockaddr_in> last_remote;  // where v1 replies go
    };

    void thread_main();
    void on_datagram(Tunnel& t, std::string_view data, const sockaddr_in& from);
    void on_client_frame(Tunnel& t, std::string_view data, const sockaddr_in& from);
    void send_up(Tunnel& t, int version, std::optional<sockaddr_in> to, std::string_view payload);
    void send_down(Tunnel& t, const sockaddr_in& remote, std::string_view payload);
    void drop(const Tunnel& t, const sockaddr_in& from, std::string_view reason, std::size_t len);

    std::vector<Tunnel> tunnels_;
    const DownFraming downstream_;
    EventLog& log_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace qm::sandbox
