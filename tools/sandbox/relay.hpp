#pragma once

// The relay side of the tunnel protocol, on loopback: one UDP socket per
// tunnel, bound to the relay IP and the tunnel's public port. The client
// sends its HELLOs and upstream frames there and remote peers send their
// datagrams there too; the source address tells them apart (the client is
// whoever last sent a HELLO with the tunnel's token).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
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

    // Moves every tunnel to `ip` (inside 127.0.0.0/8), each on its public
    // port: once this returns, the new sockets receive and the old address
    // has none, so what is sent there is refused. An error text when a
    // socket cannot be bound there (nothing moves then), empty otherwise.
    std::string move_to(const Ip4Bytes& ip);
    // The address the tunnels are on now, dotted.
    std::string ip_text() const;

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

    // Binds one UDP socket on ip:port; -1 with `error` set when it cannot.
    static int bind_socket(const Ip4Bytes& ip, std::uint16_t port, std::string& error);
    // On the relay thread: takes up the sockets move_to() bound.
    void take_moved_sockets(std::vector<pollfd>& fds);

    std::vector<Tunnel> tunnels_;
    mutable std::mutex move_mutex_;
    std::condition_variable moved_;
    Ip4Bytes ip_;                                // guarded by move_mutex_
    std::optional<std::vector<int>> moved_fds_;  // bound by move_to(), not taken up yet
    std::optional<Ip4Bytes> moved_ip_;
    bool running_ = false;  // the relay thread takes the moves
    const DownFraming downstream_;
    EventLog& log_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace qm::sandbox
