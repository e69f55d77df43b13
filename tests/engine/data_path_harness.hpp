#pragma once

// A data path on its own loop thread against real sockets on loopback: a
// test socket plays the relay, another the local UDP service. Shared by the
// data path's test suites.

#include "engine/data_path/data_path.hpp"
#include "engine/data_path/traffic_counters.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include "platform/socket_headers.hpp"
#include "tests/common/loop_thread.hpp"
#include "tests/common/udp_peer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qm::data_path_test {

using namespace std::chrono_literals;
using asio::ip::udp;

inline const auto LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

struct Received {
    std::string data;
    udp::endpoint from;
};

// The tests' UDP peer, spoken to in asio's endpoints.
class Peer {
public:
    explicit Peer(const asio::ip::address& address = LOOPBACK, std::uint16_t port = 0)
        : address_(address), socket_(address.to_string(), port)
    {
    }

    std::uint16_t port() const { return socket_.port(); }
    udp::endpoint endpoint() const { return udp::endpoint(address_, socket_.port()); }

    void send(const std::string& data, const udp::endpoint& to)
    {
        socket_.send_to(data, to.port(), to.address().to_string());
    }

    std::optional<Received> receive(std::chrono::milliseconds timeout = 2000ms)
    {
        auto d = socket_.receive(timeout);
        if (!d)
            return std::nullopt;
        return Received{std::move(d->data), udp::endpoint(asio::ip::make_address(d->from_address), d->from_port)};
    }

    // The next datagram that satisfies pred, skipping the others.
    template <typename Pred>
    std::optional<Received> receive_if(Pred pred, std::chrono::milliseconds timeout = 2000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now() + 1ms));
            if (r && pred(*r))
                return r;
        }
        return std::nullopt;
    }

    // The next datagram that is not a HELLO.
    std::optional<Received> receive_frame(std::chrono::milliseconds timeout = 2000ms)
    {
        return receive_if([](const Received& r) { return !r.data.starts_with(HELLO_PREFIX); }, timeout);
    }

    // The next frame's bytes, or a text no frame has when none came.
    std::string next_frame()
    {
        auto r = receive_frame();
        return r ? r->data : "(nothing)";
    }

    void close() { socket_.close(); }

private:
    asio::ip::address address_;
    test::UdpPeer socket_;
};

inline std::string v2(const Remote& remote, const std::string& payload)
{
    auto six = pack_remote(remote);
    return std::string(DOWN2_PREFIX) + std::string(six.begin(), six.end()) + payload;
}

inline std::string up_v2(const std::string& token, const Remote& remote, const std::string& payload)
{
    auto six = pack_remote(remote);
    return std::string("QMU2") + static_cast<char>(token.size()) + token + std::string(six.begin(), six.end()) +
           payload;
}

// The session waits that a test's data path uses. Every data path suite runs
// under each (the fixture below sets it), so one suite covers both ways.
inline SessionWaits& waits_under_test()
{
    static SessionWaits waits = SessionWaits::readiness_set;
    return waits;
}

inline const auto EACH_SESSION_WAITS = ::testing::Values(SessionWaits::readiness_set, SessionWaits::per_socket);

inline std::string waits_name(SessionWaits waits)
{
    return waits == SessionWaits::readiness_set ? "readiness_set" : "per_socket";
}

inline std::string waits_param_name(const ::testing::TestParamInfo<SessionWaits>& info)
{
    return waits_name(info.param);
}

// The backend a test's data path asks for; epoll unless a suite runs under
// each path (below).
inline DataPathBackend& backend_under_test()
{
    static DataPathBackend backend = DataPathBackend::epoll;
    return backend;
}

// Whether this machine gives the data path a ring (the kernel may lack
// io_uring, or refuse it); the reason when it does not.
inline const std::string& io_uring_refusal()
{
    static const std::string refusal = [] {
        asio::io_context io;
        udp::socket relay(io, udp::endpoint(LOOPBACK, 0));
        DataPathConfig config;
        config.relay_addr = udp::endpoint(LOOPBACK, 9);
        config.local_host = "127.0.0.1";
        config.local_port = 9;
        config.backend = DataPathBackend::io_uring;
        auto path = DataPath::create(std::move(relay), std::move(config));
        std::string note;
        if (path->backend() != DataPathBackend::io_uring)
            note = path->backend_note().empty() ? "(no reason given)" : path->backend_note();
        path->close_all();
        return note;
    }();
    return refusal;
}

// The data paths a suite runs under: both session waits of the epoll
// backend, and the io_uring backend (skipped where the machine has no ring).
struct PathUnderTest {
    SessionWaits waits;
    DataPathBackend backend;
};

// Windows has neither a readiness set nor a ring: its one path is the
// per-socket waits.
#ifdef _WIN32
inline const auto EACH_PATH = ::testing::Values(PathUnderTest{SessionWaits::per_socket, DataPathBackend::epoll});
#else
inline const auto EACH_PATH = ::testing::Values(PathUnderTest{SessionWaits::readiness_set, DataPathBackend::epoll},
                                                PathUnderTest{SessionWaits::per_socket, DataPathBackend::epoll},
                                                PathUnderTest{SessionWaits::per_socket, DataPathBackend::io_uring});
#endif

inline std::string path_param_name(const ::testing::TestParamInfo<PathUnderTest>& info)
{
    return info.param.backend == DataPathBackend::io_uring ? "io_uring" : waits_name(info.param.waits);
}

// Puts the path under test in place for a test (skipping an io_uring row
// where no ring can be had), and back to the default after it.
inline void use_path_under_test(const PathUnderTest& path)
{
    waits_under_test() = path.waits;
    backend_under_test() = path.backend;
    if (path.backend == DataPathBackend::io_uring && !io_uring_refusal().empty())
        GTEST_SKIP() << "no io_uring here: " << io_uring_refusal();
}
inline void restore_default_path()
{
    backend_under_test() = DataPathBackend::epoll;
}

class UnderEachWaits : public ::testing::TestWithParam<PathUnderTest> {
protected:
    void SetUp() override { use_path_under_test(GetParam()); }
    void TearDown() override { restore_default_path(); }
};

#ifndef _WIN32
// A relay socket that takes nothing more once its small buffers are full. A
// UDP socket on loopback never refuses a send (the kernel hands each datagram
// to its receiver at once), so it is made from the client end of a loopback
// stream connection whose far end is not read: every send then fails with
// EAGAIN, as a UDP socket's does toward a congested link, until the test
// reads the far end. The data path sends on it as on any relay socket (the
// address it names is ignored by a connected stream); the frames arrive back
// to back. take() hands over the near end.
class RelayThatNeverReads {
public:
    RelayThatNeverReads()
    {
        const int one = 1;
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &one, sizeof one);  // inherited by the accepted end
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t len = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len);
        port_ = ntohs(address.sin_port);

        near_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(near_, SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
        connected_ = ::connect(near_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        far_ = ::accept(listener_, nullptr, nullptr);
    }
    ~RelayThatNeverReads()
    {
        for (int fd : {listener_, near_, far_})
            if (fd >= 0)
                ::close(fd);
    }

    bool ok() const { return connected_ && far_ >= 0; }
    // What has reached the far end by now, once the test chooses to read it
    // after all (waits up to `timeout` for the first bytes).
    std::string read_far(std::chrono::milliseconds timeout)
    {
        pollfd p{far_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return {};
        char buffer[65536];
        const ssize_t n = ::recv(far_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    udp::endpoint endpoint() const { return udp::endpoint(LOOPBACK, port_); }
    int take() { return std::exchange(near_, -1); }

private:
    int listener_ = -1;
    int near_ = -1;
    int far_ = -1;
    std::uint16_t port_ = 0;
    bool connected_ = false;
};
#endif

inline const Remote R1{{198, 51, 100, 1}, 40001};
inline const Remote R2{{198, 51, 100, 2}, 40002};

// Where a test reaches a session's socket: the address it is bound to, or
// loopback where it is bound to the any address.
inline udp::endpoint reachable(const std::optional<udp::endpoint>& bound)
{
    if (!bound)
        return udp::endpoint(LOOPBACK, 0);
    if (bound->address().is_unspecified())
        return udp::endpoint(LOOPBACK, bound->port());
    return *bound;
}

struct Options {
    std::string token = "tok";
    std::string local_host = "127.0.0.1";
    double hello_interval = 60;  // one HELLO at the start unless a test wants more
    double idle = DEFAULT_SESSION_IDLE_SEC;
    double sweep_period = SWEEP_PERIOD_SEC;
    double peer_figures_period = 60;  // none in a test unless it wants them
    std::optional<std::uint16_t> local_port = std::nullopt;
    std::size_t descriptor_reserve = DEFAULT_DESCRIPTOR_RESERVE;
    std::size_t max_sessions = 0;
    // Datagrams from the relay already waiting when the loop first runs.
    std::vector<std::string> waiting = {};
    SessionWaits waits = waits_under_test();
    DataPathBackend backend = backend_under_test();
    // Looks the local host up instead of the system's resolver.
    LocalResolver resolve_local = {};
    double local_lookup_refresh = LOCAL_LOOKUP_REFRESH_SEC;
    // The path's clock (empty: the real one).
    std::function<double()> now = {};
    // A relay socket of the test's own (a descriptor, and the address the
    // path sends to) instead of a fresh UDP socket; the harness's relay peer
    // then takes no part.
    int relay_fd = -1;
    udp::endpoint relay_addr = {};
    // The relay socket's UDP offloads where the kernel takes them.
    bool udp_offload = true;
    // Each remote IP its own source address at a local service on loopback.
    bool per_ip_sources = true;
    // The PROXY protocol header in front of each datagram to the service.
    bool proxy_header = false;
    // The allow and deny lists the path starts with (empty: none).
    PeerLists peer_lists = {};
    // Sets the relay socket up before the path takes it over (a test makes
    // the kernel refuse what the path asks of it).
    std::function<void(native_socket)> prepare_relay = {};
};

// A clock that moves only when the test steps it. It counts its readings, so
// that a test knows when the path has looked at it since a step.
class SteppedClock {
public:
    // For the path; shares the clock, so the path may outlive the test's copy.
    static std::function<double()> reading(const std::shared_ptr<SteppedClock>& clock)
    {
        return [clock] {
            const double seconds = clock->seconds_.load();
            ++clock->reads_;
            return seconds;
        };
    }
    void step(double seconds) { seconds_.store(seconds_.load() + seconds); }
    std::uint64_t reads() const { return reads_.load(); }

private:
    std::atomic<double> seconds_{1000.0};
    std::atomic<std::uint64_t> reads_{0};
};

// A data path on its own loop thread, with the five tasks a run starts.
class Harness {
public:
    Harness() = default;
    Harness(const Harness&) = delete;
    ~Harness() { finish(); }

    void start(Options o = Options())
    {
        token_ = o.token;
        udp::socket relay_sock(io_);
        if (o.relay_fd >= 0) {
            relay_sock.assign(udp::v4(), o.relay_fd);
        } else {
            relay_sock.open(udp::v4());
            relay_sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
            path_port_ = relay_sock.local_endpoint().port();
        }
        if (o.prepare_relay)
            o.prepare_relay(relay_sock.native_handle());

        DataPathConfig config;
        config.relay_addr = o.relay_fd >= 0 ? o.relay_addr : relay_.endpoint();
        config.local_host = o.local_host;
        config.local_port = o.local_port.value_or(service_.port());
        config.token_b = o.token;
        config.hello_interval = o.hello_interval;
        config.session_idle_sec = o.idle;
        config.sweep_period = o.sweep_period;
        config.peer_figures_period = o.peer_figures_period;
        config.descriptor_reserve = o.descriptor_reserve;
        config.max_sessions = o.max_sessions;
        config.session_waits = o.waits;
        config.backend = o.backend;
        config.udp_offload = o.udp_offload;
        config.per_ip_sources = o.per_ip_sources;
        config.proxy_header = o.proxy_header;
        config.resolve_local = o.resolve_local;
        config.local_lookup_refresh = o.local_lookup_refresh;
        config.peer_filter = PeerFilter(o.peer_lists);
        if (o.now)
            config.now = o.now;
        config.stop = stop_;
        config.push = [this](StatusEvent e) { events_.push(std::move(e)); };
        path_ = DataPath::create(std::move(relay_sock), std::move(config));
        // The waits asked for are the waits in use (this platform has both).
        EXPECT_EQ(path_->session_waits(), o.waits);
        EXPECT_EQ(path_->backend(), o.backend) << path_->backend_note();

        // The tasks as a run starts them: reader, HELLO, relay, sweep, peers.
        std::vector<Task> tasks;
        path_->start_tasks(tasks);
        reader_ = tasks.at(0);
        hello_ = tasks.at(1);
        relay_task_ = tasks.at(2);
        gc_ = tasks.at(3);
        peer_figures_ = tasks.at(4);
        for (const auto& datagram : o.waiting)
            down(datagram);
        loop_.start();
    }

    // Runs f on the path's loop thread and gives its result.
    template <typename F> auto on_loop(F f) { return loop_.call(std::move(f)); }

    void finish()
    {
        loop_.finish([this] {
            for (auto* t : {&reader_, &hello_, &relay_task_, &gc_, &peer_figures_})
                t->cancel();
            path_->close_all();
        });
    }

    template <typename Pred>
    bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }

    udp::endpoint path_endpoint() const { return udp::endpoint(LOOPBACK, path_port_); }
    void down(const std::string& datagram) { relay_.send(datagram, path_endpoint()); }
    std::size_t sessions() { return on_loop([this] { return path_->session_count(); }); }
    bool use_v2() { return on_loop([this] { return path_->use_v2(); }); }
    // The session's socket as the local service reaches it: at `host` when
    // given, else at the address it is bound to.
    udp::endpoint session_endpoint(const Remote& remote, const std::optional<asio::ip::address>& host = std::nullopt)
    {
        auto bound = on_loop([&] { return path_->session_local_endpoint(remote); });
        EXPECT_TRUE(bound);
        if (host)
            return udp::endpoint(*host, bound ? bound->port() : 0);
        return reachable(bound);
    }
    bool has_session(const Remote& remote)
    {
        return on_loop([&] { return path_->session_local_port(remote).has_value(); });
    }
    // Read from the test thread while the loop runs: the counters allow it.
    TrafficFigures figures() const { return path_->counters().snapshot(); }

    std::vector<StatusEvent> drain_events()
    {
        std::vector<StatusEvent> out;
        while (auto e = events_.try_take())
            out.push_back(std::move(*e));
        return out;
    }

    // The local service answers the datagram it received, from its port.
    void reply(const Received& to, const std::string& data) { service_.send(data, to.from); }

    test::LoopThread loop_;
    asio::io_context& io_ = loop_.io();
    Peer relay_;
    Peer service_;
    std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
    StatusQueue events_;
    std::shared_ptr<DataPath> path_;
    Task reader_, hello_, relay_task_, gc_, peer_figures_;
    std::uint16_t path_port_ = 0;
    std::string token_;
};

}  // namespace qm::data_path_test
