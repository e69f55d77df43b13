#pragma once

// A UDP echo service on loopback that answers every datagram to its source.
// It receives and sends in batches so that it is never what limits a run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace bench {

class EchoService {
public:
    // Binds 127.0.0.1 on an ephemeral port and starts serving in its own
    // thread. It ends by itself once `lifetime` has passed, whatever happens.
    // With `strips_proxy_header`, a datagram that starts with a PROXY
    // protocol version 2 header is answered with what follows the header, as
    // a service that reads the header would.
    explicit EchoService(std::chrono::steady_clock::duration lifetime, bool strips_proxy_header = false);
    ~EchoService();

    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    std::uint16_t port() const { return port_; }
    void stop();

    std::uint64_t echoed() const { return echoed_.load(std::memory_order_relaxed); }
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

private:
    void serve(std::chrono::steady_clock::time_point deadline);

    bool strips_proxy_header_ = false;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> echoed_{0};
    std::thread thread_;
};

// Socket helpers shared by the echo service and the load client.
int open_loopback_udp(std::uint16_t& bound_port);
void enlarge_buffers(int fd, int bytes);

// CPU time a thread has used so far, in seconds.
double thread_cpu_seconds(std::thread::native_handle_type thread);
double own_cpu_seconds();

}  // namespace bench
