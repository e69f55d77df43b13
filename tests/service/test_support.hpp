#pragma once

#include "tests/common/scoped_env.hpp"
#include "service/service_api.hpp"

#include <functional>

// Loopback servers and helpers for the service client's tests. Everything here
// listens on 127.0.0.1 only.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// A freshly generated self-signed certificate (RSA) for the host name
// localhost alone (no address).
struct TestCertificate {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
    std::string pem;  // the certificate, as a client would trust it
};
const TestCertificate& loopback_certificate();

// What reached a server, as cpp-httplib parsed it.
struct RecordedRequest {
    std::string method;
    std::string target;  // raw request target (path and query as sent)
    std::string path;
    std::string version;
    std::map<std::string, std::string> headers;  // lower-cased names; no pseudo-headers
    std::string body;
};

// A cpp-httplib server (plain or TLS) on 127.0.0.1, running on its own
// thread for the object's lifetime. Every request is recorded.
class LoopbackServer {
public:
    explicit LoopbackServer(bool tls = false);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Routes must be added before start().
    httplib::Server& routes() { return *server_; }
    void start();

    int port() const { return port_; }
    std::string origin() const;  // "http://127.0.0.1:<port>" or "https://localhost:<port>"
    std::vector<RecordedRequest> requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

// A raw TCP server that answers every connection with fixed bytes, for what
// cpp-httplib cannot send (own reason phrases, short bodies). Records the
// raw request head of each connection.
class CannedServer {
public:
    // hold_open: after sending, keep the connection open this long before
    // closing it (the client is expected to go first).
    explicit CannedServer(std::string response, std::chrono::milliseconds hold_open = {});
    ~CannedServer();
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;

    int port() const { return port_; }
    std::string origin() const;
    std::vector<std::string> requests() const;

private:
    void serve();

    std::string response_;
    std::chrono::milliseconds hold_open_;
    socket_t listen_fd_ = INVALID_SOCKET;  // cpp-httplib's name for the system's socket type
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A listening socket that nobody accepts from: the kernel completes TCP
// connections, but no byte is ever read or written.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    socket_t fd_ = INVALID_SOCKET;
    int port_ = 0;
};

// A loopback port with nothing listening on it (connections are refused).
int closed_port();

// "port local_port" when the call succeeds, else its failure message.
std::string outcome(const std::function<TunnelPorts()>& call);
// The failure message of the call, or "<no error>".
std::string failure(const std::function<void()>& call);

// JSON body of a status answer with these two ports.
std::string ports_body(int port, int local_port);

}  // namespace qm::test
