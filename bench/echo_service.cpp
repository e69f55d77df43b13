#include "echo_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

namespace {

constexpr int BATCH = 64;
// Large enough for any datagram a run sends (payloads up to a few KiB); a
// longer one would come back truncated and the client flags it.
constexpr std::size_t SLOT_BYTES = 4096;

}  // namespace

int open_loopback_udp(std::uint16_t& bound_port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, so the bind error is kept first.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "bind");
    }
    // Port 0 lets the kernel choose, so the real port is known only after bind; it is handed out
    // in host byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

void enlarge_buffers(int fd, int bytes)
{
    // Best effort: the kernel caps it at its maximum, which is fine.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Gives 0 when the clock can't be read. The thread must not have been joined yet, as its handle is
// then no longer valid.
double thread_cpu_seconds(std::thread::native_handle_type thread)
{
    clockid_t clock;
    timespec ts{};
    if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double own_cpu_seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The size of the PROXY protocol version 2 header a datagram starts with
// (its 16 fixed bytes and the address length they give); 0 when it has none.
std::size_t proxy_header_size(const char* data, std::size_t size)
{
    static constexpr unsigned char SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    if (size < 16 || std::memcmp(data, SIGNATURE, sizeof SIGNATURE) != 0)
        return 0;
    const std::size_t length =
        16 + (std::size_t(static_cast<unsigned char>(data[14])) << 8 | static_cast<unsigned char>(data[15]));
    return length <= size ? length : 0;
}

EchoService::EchoService(std::chrono::steady_clock::duration lifetime, bool strips_proxy_header)
    : strips_proxy_header_(strips_proxy_header)
{
    fd_ = open_loopback_udp(port_);
    enlarge_buffers(fd_, 4 << 20);
    auto deadline = std::chrono::steady_clock::now() + lifetime;
    thread_ = std::thread([this, deadline] { serve(deadline); });
}

EchoService::~EchoService()
{
    // Join before closing: serve() would otherwise go on using a descriptor number that the
    // process may have reused.
    stop();
    if (fd_ >= 0)
        ::close(fd_);
}

void EchoService::stop()
{
    stop_.store(true);
    // False after the first join, so the destructor can follow an explicit stop().
    if (thread_.joinable())
        thread_.join();
}

void EchoService::serve(std::chrono::steady_clock::time_point deadline)
{
    ::pthread_setname_np(::pthread_self(), "qm-echo");
    std::vector<char> storage(BATCH * SLOT_BYTES);
    std::array<iovec, BATCH> iov{};
    std::array<sockaddr_in, BATCH> peers{};
    std::array<mmsghdr, BATCH> msgs{};

    while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < BATCH; ++i) {
            iov[i] = {storage.data() + i * SLOT_BYTES, SLOT_BYTES};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_name = &peers[i];
            msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(fd_, msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            // Short poll so that a stop request is seen promptly.
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        // Each answer goes back as received: same bytes, to its source (the
        // PROXY header left off where it is to be).
        for (int i = 0; i < n; ++i) {
            const std::size_t skip = strips_proxy_header_
                                         ? proxy_header_size(static_cast<const char*>(iov[i].iov_base), msgs[i].msg_len)
                                         : 0;
            iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + skip;
            iov[i].iov_len = msgs[i].msg_len - skip;
        }
        int sent = 0;
        while (sent < n && std::chrono::steady_clock::now() < deadline) {
            int r = ::sendmmsg(fd_, msgs.data() + sent, n - sent, 0);
            if (r > 0) {
                sent += r;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 5);
            } else {
                ++sent;  // this destination refuses: skip it
            }
        }
        echoed_.fetch_add(sent, std::memory_order_relaxed);
    }
}

}  // namespace bench
