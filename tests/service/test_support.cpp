#include "tests/service/test_support.hpp"

#include "service/service_error.hpp"
#include "text/text.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

// The client under test must reach the loopback servers directly, whatever
// proxy the machine running the tests has configured.
class NoProxyEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            unset_env(name);
    }
};
[[maybe_unused]] const auto* const no_proxy_environment =
    ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("test certificate: bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

TestCertificate make_certificate() {
    // RSA and a host name: Windows' TLS (Schannel, as libcurl drives it with
    // a CA of the caller's) checks only DNS names, and wine's takes no EC key.
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    std::shared_ptr<X509> cert(X509_new(), &X509_free);
    if (!key || !cert) throw std::runtime_error("test certificate: out of memory");
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Quillmere loopback test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    add_extension(x, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(x, NID_subject_key_identifier, "hash");
    add_extension(x, NID_subject_alt_name, "DNS:localhost");
    if (X509_sign(x, key.get(), EVP_sha256()) == 0) throw std::runtime_error("test certificate: signing failed");

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), x);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return TestCertificate{cert, key, std::string(data, static_cast<std::size_t>(size))};
}

// The few socket calls one system spells differently.
#ifdef _WIN32
void close_socket(socket_t fd) { ::closesocket(fd); }
int wait_readable(socket_t fd, int timeout_ms) {
    WSAPOLLFD p{fd, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeout_ms);
}
socket_t open_stream_socket() {
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
socket_t accept_connection(socket_t fd) { return ::accept(fd, nullptr, nullptr); }
constexpr int SEND_FLAGS = 0;
#else
void close_socket(socket_t fd) { ::close(fd); }
int wait_readable(socket_t fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}
socket_t open_stream_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
socket_t accept_connection(socket_t fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#endif

socket_t listen_on_loopback(int backlog) {
    const socket_t fd = open_stream_socket();
    if (fd == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        close_socket(fd);
        throw std::runtime_error("bind/listen failed");
    }
    return fd;
}

int local_port_of(socket_t fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

const TestCertificate& loopback_certificate() {
    static const TestCertificate certificate = make_certificate();
    return certificate;
}

LoopbackServer::LoopbackServer(bool tls) : tls_(tls) {
    if (tls) {
        const TestCertificate& c = loopback_certificate();
        server_ = std::make_unique<httplib::SSLServer>(c.cert.get(), c.key.get());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Recorded after the handler (the body is read by then) but before the
    // response goes out, so a client that has its answer sees the record.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        RecordedRequest r;
        r.method = req.method;
        r.target = req.target;
        r.path = req.path;
        r.version = req.version;
        r.body = req.body;
        for (const auto& [name, value] : req.headers) {
            const std::string key = ascii_lower(name);
            // cpp-httplib adds these itself; they never crossed the wire.
            if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
            r.headers.emplace(key, value);
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(r));
    });
}

void LoopbackServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("loopback server: bind failed");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works once the accept loop runs, so wait for it (bounded).
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_->is_running()) throw std::runtime_error("loopback server: did not start");
}

LoopbackServer::~LoopbackServer() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LoopbackServer::origin() const {
    // A TLS server is reached by the name its certificate holds.
    return tls_ ? "https://localhost:" + std::to_string(port_) : "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

CannedServer::CannedServer(std::string response, std::chrono::milliseconds hold_open)
    : response_(std::move(response)), hold_open_(hold_open) {
    listen_fd_ = listen_on_loopback(16);
    port_ = local_port_of(listen_fd_);
    thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
    stop_ = true;
    thread_.join();
    close_socket(listen_fd_);
}

void CannedServer::serve() {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!stop_ && Clock::now() < give_up) {
        if (wait_readable(listen_fd_, 20) <= 0) continue;
        const socket_t conn = accept_connection(listen_fd_);
        if (conn == INVALID_SOCKET) continue;

        // Read the request head (the body, if any, does not matter here).
        std::string head;
        const auto read_until = Clock::now() + std::chrono::seconds(5);
        while (head.find("\r\n\r\n") == std::string::npos && !stop_ && Clock::now() < read_until) {
            if (wait_readable(conn, 20) <= 0) continue;
            char buf[4096];
            const auto n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        std::size_t sent = 0;
        while (sent < response_.size()) {
            const auto n = ::send(conn, response_.data() + sent, static_cast<int>(response_.size() - sent), SEND_FLAGS);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        const auto hold_until = Clock::now() + hold_open_;
        while (!stop_ && Clock::now() < hold_until) {
            if (wait_readable(conn, 20) > 0) {
                char buf[256];
                if (::recv(conn, buf, sizeof buf, 0) <= 0) break;  // the client closed
            }
        }
        close_socket(conn);
    }
}

std::string CannedServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> CannedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

SilentListener::SilentListener() {
    fd_ = listen_on_loopback(64);
    port_ = local_port_of(fd_);
}

SilentListener::~SilentListener() { close_socket(fd_); }

int closed_port() {
    const socket_t fd = listen_on_loopback(1);
    const int port = local_port_of(fd);
    close_socket(fd);
    return port;
}

std::string outcome(const std::function<TunnelPorts()>& call) {
    try {
        const TunnelPorts p = call();
        return std::to_string(p.port) + " " + std::to_string(p.local_port);
    } catch (const ServiceError& e) {
        return e.what();
    }
}

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const ServiceError& e) {
        return e.what();
    }
    return "<no error>";
}

std::string ports_body(int port, int local_port) {
    return "{\"ok\": true, \"tunnel\": {\"port\": " + std::to_string(port) +
           ", \"local_port\": " + std::to_string(local_port) + "}}";
}

}  // namespace qm::test
