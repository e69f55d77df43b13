// Plays the relay at full speed against the data path and, in the same run,
// against a hand-written epoll forwarder that does the same work per
// datagram (the yardstick) and against the bare echo service (the machine's
// own ceiling), and prints how the data path compares: round trips per
// second, latency, losses, wrong answers and resident memory per session.
// The forwarder and the data path take turns, and each case is run several
// times: the machine is noisy, the medians less so. A last case floods the
// data path with datagrams it must drop while a real peer's traffic runs;
// another floods it with new remotes of one address, which fill the session
// table, while an established peer and a newcomer of other addresses are
// served.
//
//   data_path_bench [--seconds S] [--warmup S] [--k 1,100,1000,10000]
//                   [--payload 64,1200] [--runs N] [--inflight N] [--timeout-ms MS]
//                   [--flood N] [--evict-flood N] [--evict-rate R]
//                   [--no-sweep] [--skip-baseline] [--skip-forwarder]
//                   [--backend epoll,io_uring] [--offload on|off]
//                   [--peer-source per-ip,shared] [--proxy-protocol off|v2]
//
// All traffic stays on 127.0.0.1; every phase has a hard deadline and the
// whole program a watchdog, so it always ends by itself.

#include "echo_service.hpp"
#include "epoll_forwarder.hpp"
#include "load_client.hpp"

#include "engine/data_path/data_path.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "engine/io/descriptor_limit.hpp"
#include "engine/task/task.hpp"
#include "tests/common/loop_thread.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using bench::Clock;

namespace {

const std::string TOKEN = "bench-7f3a9c2e41d8b605";

struct Options {
    double seconds = 3.0;
    double warmup = 0.5;
    std::vector<std::uint32_t> ks{1, 100, 1000, 10000};
    std::vector<std::size_t> payloads{64, 1200};
    int runs = 3;  // per case, forwarder and data path taking turns
    int in_flight = 64;
    int timeout_ms = 1000;
    bool sweep = true;
    bool skip_baseline = false;
    bool skip_forwarder = false;
    // The data path's backends measured: epoll ("datapath") and io_uring ("uring").
    bool epoll_backend = true;
    bool uring_backend = true;
    // The relay socket's UDP offloads (segmented sends, coalesced receives)
    // where the kernel takes them, as a run has them by default.
    bool udp_offload = true;
    // The session sockets' sources at the echo service: each remote IP its
    // own address in 127.0.0.0/8 (per-ip, as a run has it by default), or
    // the one shared source; either or both measured.
    bool per_ip_sources = true;
    bool shared_sources = false;
    // The PROXY protocol header in front of each datagram to the echo
    // service, which answers what follows it.
    bool proxy_header = false;
    std::uint64_t flood = 1'000'000;         // datagrams of the flood case; 0 leaves it out
    std::uint32_t evict_flood = 40'000;      // new remotes of the eviction case; 0 leaves it out
    std::uint32_t evict_rate = 4'000;        // of them per second
    std::optional<std::uint32_t> rss_probe;  // internal: see run_rss_probe
};

template <typename T> std::vector<T> parse_list(const std::string& text)
{
    std::vector<T> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!item.empty())
            out.push_back(static_cast<T>(std::stoull(item)));
    if (out.empty())
        throw std::invalid_argument("empty list: " + text);
    return out;
}

void usage()
{
    std::puts("usage: data_path_bench [--seconds S] [--warmup S] [--k LIST] [--payload LIST]\n"
              "                       [--runs N] [--inflight N] [--timeout-ms MS] [--flood N]\n"
              "                       [--no-sweep] [--skip-baseline] [--skip-forwarder]\n"
              "  --seconds S     measuring window per case (default 3)\n"
              "  --warmup S      warm-up before each window (default 0.5)\n"
              "  --k LIST        remote counts, comma separated (default 1,100,1000,10000)\n"
              "  --payload LIST  payload sizes in bytes, >= 16 (default 64,1200)\n"
              "  --runs N        runs per case, the forwarder and the data path taking turns;\n"
              "                  the rows give the medians (default 3)\n"
              "  --inflight N    datagrams in flight in total (default 64)\n"
              "  --timeout-ms MS a datagram unanswered this long counts as lost (default 1000)\n"
              "  --flood N       datagrams the data path must drop (malformed, or from foreign\n"
              "                  senders), sent at full speed while one real peer's traffic\n"
              "                  runs; 0 leaves the flood case out (default 1000000)\n"
              "  --evict-flood N new remotes, all of one address, one datagram each, while an\n"
              "                  established peer and a newcomer of other addresses are served;\n"
              "                  0 leaves the eviction case out (default 40000, at most 60000)\n"
              "  --evict-rate R  new remotes per second of that case (default 4000)\n"
              "  --no-sweep      leave out the idle sweep task, which runs as in a real run\n"
              "                  by default (with its 90 s limit it closes nothing here)\n"
              "  --skip-baseline leave out the bare echo service's rows\n"
              "  --skip-forwarder leave out the forwarder's rows (no ratios); with\n"
              "                  --skip-baseline, only the data path runs (for profiling)\n"
              "  --backend LIST  epoll, io_uring or both (default epoll,io_uring); with --rss-probe,\n"
              "                  io_uring alone probes the io_uring backend\n"
              "  --offload on|off the data path's UDP offloads toward and from the relay, where the\n"
              "                  kernel takes them (default on, as QM_UDP_OFFLOAD=auto)\n"
              "  --peer-source LIST per-ip, shared or both (default per-ip, as QM_PEER_SOURCE): each\n"
              "                  remote IP its own source address at the echo service, or one for all\n"
              "  --proxy-protocol off|v2 the PROXY protocol v2 header in front of each datagram to the\n"
              "                  echo service, which answers the payload behind it (default off)\n"
              "  --rss-probe K   (used internally) open K sessions, print resident memory, exit");
}

void check_ranges(Options& o);

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument("missing value for " + a);
            return argv[++i];
        };
        if (a == "--seconds")
            o.seconds = std::stod(value());
        else if (a == "--warmup")
            o.warmup = std::stod(value());
        else if (a == "--k")
            o.ks = parse_list<std::uint32_t>(value());
        else if (a == "--payload")
            o.payloads = parse_list<std::size_t>(value());
        else if (a == "--runs")
            o.runs = std::stoi(value());
        else if (a == "--inflight")
            o.in_flight = std::stoi(value());
        else if (a == "--timeout-ms")
            o.timeout_ms = std::stoi(value());
        else if (a == "--flood")
            o.flood = std::stoull(value());
        else if (a == "--evict-flood")
            o.evict_flood = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--evict-rate")
            o.evict_rate = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--sweep")
            o.sweep = true;
        else if (a == "--no-sweep")
            o.sweep = false;
        else if (a == "--skip-baseline")
            o.skip_baseline = true;
        else if (a == "--skip-forwarder")
            o.skip_forwarder = true;
        else if (a == "--backend") {
            const std::string list = value();
            o.epoll_backend = list.find("epoll") != std::string::npos;
            o.uring_backend = list.find("io_uring") != std::string::npos;
        } else if (a == "--offload") {
            const std::string v = value();
            if (v != "on" && v != "off")
                throw std::invalid_argument("--offload must be on or off");
            o.udp_offload = v == "on";
        } else if (a == "--peer-source") {
            const std::string list = value();
            o.per_ip_sources = list.find("per-ip") != std::string::npos;
            o.shared_sources = list.find("shared") != std::string::npos;
            if (!o.per_ip_sources && !o.shared_sources)
                throw std::invalid_argument("--peer-source takes per-ip, shared or both");
        } else if (a == "--proxy-protocol") {
            const std::string v = value();
            if (v != "off" && v != "v2")
                throw std::invalid_argument("--proxy-protocol must be off or v2");
            o.proxy_header = v == "v2";
        } else if (a == "--rss-probe")
            o.rss_probe = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        } else
            throw std::invalid_argument("unknown option " + a);
    }
    check_ranges(o);
    return o;
}

// Refuses values out of their ranges; the probe's remote count becomes the
// only one.
void check_ranges(Options& o)
{
    if (o.seconds <= 0 || o.seconds > 60 || o.warmup < 0 || o.warmup > 10)
        throw std::invalid_argument("--seconds must be in (0, 60], --warmup in [0, 10]");
    if (o.runs < 1 || o.runs > 9)
        throw std::invalid_argument("--runs must be in [1, 9]");
    if (o.in_flight < 1 || o.in_flight > 1024)
        throw std::invalid_argument("--inflight must be in [1, 1024]");
    if (o.timeout_ms < 10 || o.timeout_ms > 10000)
        throw std::invalid_argument("--timeout-ms must be in [10, 10000]");
    if (o.flood > 100'000'000)
        throw std::invalid_argument("--flood must be at most 100000000");
    if (o.evict_flood > 60000 || o.evict_rate < 100 || o.evict_rate > 1'000'000)
        throw std::invalid_argument("--evict-flood must be at most 60000, --evict-rate in [100, 1000000]");
    if (o.rss_probe)
        o.ks = {*o.rss_probe};
    for (auto k : o.ks)
        if (k < 1 || k > 60000)
            throw std::invalid_argument("--k values must be in [1, 60000]");
    for (auto p : o.payloads)
        if (p < 16 || p > 4000)
            throw std::invalid_argument("--payload values must be in [16, 4000]");
}

// Resident memory of the whole process in KiB. Freed heap is handed back
// first so that what is left is what is really held.
long rss_kib()
{
    ::malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The machine's load average over the last minute: figures taken while
// other work runs are not comparable with those of a quiet machine.
std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

// Ends the process if the run overstays its budget, whatever is stuck.
class Watchdog {
public:
    explicit Watchdog(Clock::duration budget)
        : thread_([this, deadline = Clock::now() + budget] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_until(lock, deadline, [this] { return done_; })) {
                  std::fprintf(stderr, "data_path_bench: overall deadline passed, giving up\n");
                  std::fflush(stdout);
                  std::_Exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// The data path on its own event loop and thread, as a tunnel run has it.
class DataPathThread {
public:
    DataPathThread() : loop_(1)
    {
        loop_.start([] { ::pthread_setname_np(::pthread_self(), "qm-datapath"); });
    }

    ~DataPathThread() { shutdown(); }

    // Opens the relay socket, creates the data path and starts its tasks as a
    // tunnel run does (the pseudo remote's session among them). Gives the
    // relay socket's port.
    std::uint16_t start(std::uint16_t relay_port, std::uint16_t echo_port, bool sweep,
                        qm::DataPathBackend backend = qm::DataPathBackend::epoll, bool udp_offload = true,
                        bool per_ip_sources = true, bool proxy_header = false)
    {
        return call([this, relay_port, echo_port, sweep, backend, udp_offload, per_ip_sources, proxy_header] {
            using asio::ip::udp;
            udp::socket relay_sock(loop_.io(), udp::endpoint(asio::ip::address_v4::any(), 0));
            const std::uint16_t port = relay_sock.local_endpoint().port();
            qm::DataPathConfig config;
            config.relay_addr = udp::endpoint(asio::ip::address_v4::loopback(), relay_port);
            config.local_host = "127.0.0.1";
            config.local_port = echo_port;
            config.token_b = TOKEN;
            config.hello_interval = 1.0;
            config.backend = backend;
            config.udp_offload = udp_offload;
            config.per_ip_sources = per_ip_sources;
            config.proxy_header = proxy_header;
            config.stop = std::make_shared<qm::StopFlag>();
            config.push = [this](qm::StatusEvent e) {
                if (std::holds_alternative<qm::HelloEvent>(e))
                    hellos_.fetch_add(1, std::memory_order_relaxed);
            };
            // Without the sweep its task sleeps until cancelled (an interval
            // too long for the clock), so it never touches the sessions.
            if (!sweep)
                config.sweep_period = std::numeric_limits<double>::infinity();
            path_ = qm::DataPath::create(std::move(relay_sock), std::move(config));
            path_->start_tasks(tasks_);
            return port;
        });
    }

    std::size_t session_count()
    {
        return call([this] { return path_->session_count(); });
    }

    std::size_t session_cap()
    {
        return call([this] { return path_->session_cap(); });
    }

    qm::TrafficFigures figures()
    {
        return call([this] { return path_->counters().snapshot(); });
    }

    // Where the remote's session socket is reached: the address it is bound
    // to (loopback where that is the any address) and its port.
    sockaddr_in session_address(const qm::Remote& remote)
    {
        return call([this, remote] {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (const auto bound = path_->session_local_endpoint(remote)) {
                if (bound->address().is_v4() && !bound->address().is_unspecified())
                    a.sin_addr.s_addr = htonl(bound->address().to_v4().to_uint());
                a.sin_port = htons(bound->port());
            }
            return a;
        });
    }

    double cpu_seconds() { return bench::thread_cpu_seconds(loop_.native_handle()); }

    bool use_v2()
    {
        return call([this] { return path_->use_v2(); });
    }

    // Cancels the loops, closes every session and lets the loop run dry.
    // True when it ended on its own within the deadline.
    bool shutdown()
    {
        if (!loop_.started())
            return true;
        const bool clean = loop_.finish(
            [this] {
                for (auto& t : tasks_)
                    t.cancel();
                if (path_)
                    path_->close_all();
            },
            5s);
        tasks_.clear();
        path_.reset();
        return clean;
    }

private:
    // Runs f on the loop thread and waits for its result, for a bounded time.
    template <typename F> auto call(F f) -> decltype(f()) { return loop_.call(std::move(f)); }

    qm::test::LoopThread loop_;
    std::shared_ptr<qm::DataPath> path_;
    std::vector<qm::Task> tasks_;
    std::atomic<std::uint64_t> hellos_{0};
};

// Sends datagrams that the data path must drop, at full speed from two
// sockets of its own: one on the relay's address (127.0.0.1) sends
// downstream frames too short to be any (malformed), the other, on another
// host's address (127.0.0.2), sends well-formed v2 frames for ever new
// remotes and datagrams with a foreign prefix (foreign sender). Both also
// send to the session sockets, where only the local service may speak. It
// stops after the given count or at its deadline, whichever comes first.
class Flooder {
public:
    struct Sent {
        std::uint64_t relay_malformed = 0;  // to the relay socket from the relay's address
        std::uint64_t relay_foreign = 0;    // to the relay socket from another host
        std::uint64_t session_foreign = 0;  // to session sockets, from both
        std::uint64_t total() const { return relay_malformed + relay_foreign + session_foreign; }
    };

    Flooder(std::uint16_t relay_port, std::vector<sockaddr_in> sessions)
        : relay_port_(relay_port), sessions_(std::move(sessions))
    {
        near_ = open_on("127.0.0.1");
        try {
            far_ = open_on("127.0.0.2");
        } catch (...) {
            ::close(near_);
            throw;
        }
    }
    ~Flooder()
    {
        if (thread_.joinable())
            thread_.join();
        for (int fd : {near_, far_})
            if (fd >= 0)
                ::close(fd);
    }

    void start(std::uint64_t count, Clock::time_point deadline)
    {
        thread_ = std::thread([this, count, deadline] {
            ::pthread_setname_np(::pthread_self(), "qm-flood");
            run(count, deadline);
        });
    }

    // Waits for the end of the flood; what was sent, and for how long.
    std::pair<Sent, double> join()
    {
        if (thread_.joinable())
            thread_.join();
        return {sent_, seconds_};
    }

private:
    static constexpr int BATCH = 64;
    static constexpr std::size_t SLOT = 80;

    static int open_on(const char* address)
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("flood: no socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            throw std::runtime_error(std::string("flood: cannot bind ") + address);
        }
        bench::enlarge_buffers(fd, 4 << 20);
        return fd;
    }

    static sockaddr_in to_port(std::uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    // One batch per socket, built once; only the remotes of the v2 frames
    // change from batch to batch.
    struct Batch {
        std::vector<unsigned char> bytes = std::vector<unsigned char>(BATCH * SLOT);
        std::array<sockaddr_in, BATCH> to{};
        std::array<iovec, BATCH> iov{};
        std::array<mmsghdr, BATCH> msgs{};
        Sent kinds;

        void set(int i, const sockaddr_in& dest, std::string_view data)
        {
            std::memcpy(&bytes[i * SLOT], data.data(), data.size());
            to[i] = dest;
            iov[i] = {&bytes[i * SLOT], data.size()};
        }
        void arm()
        {
            for (int i = 0; i < BATCH; ++i) {
                msgs[i].msg_hdr = {};
                msgs[i].msg_hdr.msg_name = &to[i];
                msgs[i].msg_hdr.msg_namelen = sizeof to[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
        }
    };

    void build(Batch& near, Batch& far)
    {
        const sockaddr_in relay = to_port(relay_port_);
        const std::string junk(48, 'j');
        for (int i = 0; i < BATCH; ++i) {
            const sockaddr_in session = sessions_[i % sessions_.size()];
            if (i < BATCH / 2) {
                // "QMD2" and 0 to 5 more bytes: shorter than any v2 frame.
                near.set(i, relay, std::string("QMD2\x01\x02\x03\x04\x05", 4 + i % 6));
                ++near.kinds.relay_malformed;
            } else {
                near.set(i, session, "not the local service " + junk);
                ++near.kinds.session_foreign;
            }
            if (i < BATCH / 4) {
                far.set(i, relay, std::string(qm::DOWN2_PREFIX) + std::string("\xcb\x00\x71\x00\x00\x01", 6) + junk);
                ++far.kinds.relay_foreign;
            } else if (i < BATCH / 2) {
                far.set(i, relay, "XQ" + junk);
                ++far.kinds.relay_foreign;
            } else {
                far.set(i, session, "from another host " + junk);
                ++far.kinds.session_foreign;
            }
        }
    }

    void run(std::uint64_t count, Clock::time_point deadline)
    {
        Batch near, far;
        build(near, far);
        const auto t0 = Clock::now();
        std::uint32_t remote = 0;
        for (std::uint64_t round = 0; sent_.total() + 2 * BATCH <= count && Clock::now() < deadline; ++round) {
            // Ever new remotes in the foreign v2 frames: were they taken for
            // real traffic, each would open a session.
            for (int i = 0; i < BATCH / 4; ++i, ++remote) {
                unsigned char* six = &far.bytes[i * SLOT + 4];
                six[2] = static_cast<unsigned char>(remote >> 16);
                six[3] = static_cast<unsigned char>(remote >> 8);
                six[4] = static_cast<unsigned char>(remote);
                six[5] = static_cast<unsigned char>(remote >> 24 | 1);
            }
            for (auto [fd, batch] : {std::pair{near_, &near}, std::pair{far_, &far}}) {
                batch->arm();
                send_all(fd, *batch, deadline);
                sent_.relay_malformed += batch->kinds.relay_malformed;
                sent_.relay_foreign += batch->kinds.relay_foreign;
                sent_.session_foreign += batch->kinds.session_foreign;
            }
        }
        seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
    }

    // Loopback rarely pushes back; when it does, wait a moment. A datagram
    // the system refuses counts as sent (it is the data path's load that
    // matters, and a refusal is rare).
    static void send_all(int fd, Batch& batch, Clock::time_point deadline)
    {
        int done = 0;
        while (done < BATCH && Clock::now() < deadline) {
            int k = ::sendmmsg(fd, batch.msgs.data() + done, BATCH - done, 0);
            if (k > 0) {
                done += k;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1);
            } else {
                ++done;
            }
        }
    }

    std::uint16_t relay_port_;
    std::vector<sockaddr_in> sessions_;
    int near_ = -1, far_ = -1;
    Sent sent_;
    double seconds_ = 0;
    std::thread thread_;
};

struct Row {
    std::string name;
    std::uint32_t k = 0;
    std::size_t payload = 0;
    double rate = 0;
    double p50_us = 0, p99_us = 0;
    bench::Counters counters;
    // Round trips, p50 and p99 against another row's (the forwarder's, for
    // the data path), and round trips against the bare echo service's.
    std::optional<double> ratio, p50_ratio, p99_ratio, base_ratio, rss_per_session;
    // CPU time of the contender's own thread (the data path's loop, the
    // forwarder's) per round trip, in microseconds, and its ratio to the
    // forwarder's.
    std::optional<double> cpu_us, cpu_ratio;
    std::string note;
    std::string cpu;  // share of one CPU each thread used while measuring
};

// Runs the measuring phase and notes how busy each thread was meanwhile.
struct CpuProbe {
    bench::EchoService& echo;
    std::function<double()> path_cpu;  // empty for the baseline
    const char* path_name = "data path";
    double path_cpu_seconds = 0;  // the path's thread while measuring, once measured

    bench::MeasureResult measure(bench::LoadClient& client, Clock::duration warmup, Clock::duration window,
                                 Clock::duration budget, std::string& out)
    {
        const double c0 = bench::own_cpu_seconds();
        const double e0 = bench::thread_cpu_seconds(echo.native_handle());
        const double d0 = path_cpu ? path_cpu() : 0;
        const auto t0 = Clock::now();
        auto m = client.measure(warmup, window, t0 + budget);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        char buf[160];
        int n = std::snprintf(buf, sizeof buf, "cpu: client %.0f%%, echo %.0f%%",
                              100 * (bench::own_cpu_seconds() - c0) / wall,
                              100 * (bench::thread_cpu_seconds(echo.native_handle()) - e0) / wall);
        if (path_cpu) {
            path_cpu_seconds = path_cpu() - d0;
            std::snprintf(buf + n, sizeof buf - n, ", %s %.0f%%", path_name, 100 * path_cpu_seconds / wall);
        }
        out = buf;
        return m;
    }
};

// Resident memory per session is taken in a fresh process for each K: in
// this one, earlier cases leave freed heap behind that later sessions reuse,
// which would flatter the figure.
struct RssProbe {
    long before_kib = 0, after_kib = 0;
    std::size_t sessions = 0;
    std::uint32_t opened = 0;
};

int run_rss_probe(std::uint32_t k, bool sweep, qm::DataPathBackend backend, bool proxy_header)
{
    Watchdog watchdog(40s);
    bench::EchoService echo(40s, proxy_header);
    bench::LoadSettings settings;
    settings.remotes = k;
    bench::LoadClient client(bench::Framing{true, TOKEN}, settings);
    DataPathThread dp;
    const long before = rss_kib();
    client.set_destination(dp.start(client.port(), echo.port(), sweep, backend, true, true, proxy_header));
    auto opened = client.open_remotes(Clock::now() + 20s);
    const std::size_t sessions = dp.session_count();
    const long after = rss_kib();
    std::printf("rss-probe %u %ld %ld %zu %u\n", k, before, after, sessions, opened.opened);
    dp.shutdown();
    return 0;
}

std::optional<RssProbe> probe_rss(std::uint32_t k, bool sweep)
{
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return std::nullopt;
    exe[n] = '\0';
    std::string cmd = "'" + std::string(exe) + "' --rss-probe " + std::to_string(k) + (sweep ? " --sweep" : "");
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    RssProbe r;
    unsigned kk = 0;
    int fields =
        std::fscanf(pipe, "rss-probe %u %ld %ld %zu %u", &kk, &r.before_kib, &r.after_kib, &r.sessions, &r.opened);
    ::pclose(pipe);
    if (fields != 5 || kk != k)
        return std::nullopt;
    return r;
}

double percentile_us(std::vector<std::uint32_t>& ns, double q)
{
    if (ns.empty())
        return 0;
    std::size_t idx = std::min(ns.size() - 1, static_cast<std::size_t>(q * double(ns.size())));
    std::nth_element(ns.begin(), ns.begin() + idx, ns.end());
    return ns[idx] / 1000.0;
}

Row summarize(const std::string& name, std::uint32_t k, std::size_t payload, bench::MeasureResult& m)
{
    Row row;
    row.name = name;
    row.k = k;
    row.payload = payload;
    row.counters = m.counters;
    row.rate = m.window_seconds > 0 ? m.completed_in_window / m.window_seconds : 0;
    row.p50_us = percentile_us(m.rtt_ns, 0.50);
    row.p99_us = percentile_us(m.rtt_ns, 0.99);
    if (m.hit_deadline)
        row.note += " hard-deadline";
    return row;
}

std::string fmt(const char* f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// What the data path carried and dropped: totals of a case, or the change
// over a phase.
std::string traffic_line(const qm::TrafficFigures& t)
{
    auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "traffic: to local %llu dgrams %llu KiB, to relay %llu dgrams %llu KiB, sessions %llu open "
                  "%llu opened %llu evicted; dropped: no session %llu, send failed %llu, malformed %llu, foreign %llu; "
                  "local refused %llu",
                  u(t.to_local_datagrams), u(t.to_local_bytes / 1024), u(t.to_relay_datagrams),
                  u(t.to_relay_bytes / 1024), u(t.sessions_open), u(t.sessions_opened), u(t.sessions_evicted),
                  u(t.dropped_no_session), u(t.dropped_send_failed), u(t.dropped_malformed), u(t.dropped_foreign),
                  u(t.local_refused));
    return buf;
}

qm::TrafficFigures operator-(const qm::TrafficFigures& a, const qm::TrafficFigures& b)
{
    return {a.to_local_datagrams - b.to_local_datagrams,
            a.to_local_bytes - b.to_local_bytes,
            a.to_relay_datagrams - b.to_relay_datagrams,
            a.to_relay_bytes - b.to_relay_bytes,
            a.sessions_open,  // a level, not a count: the value at the end
            a.sessions_opened - b.sessions_opened,
            a.peers_open,  // a level too
            a.dropped_no_session - b.dropped_no_session,
            a.dropped_send_failed - b.dropped_send_failed,
            a.dropped_malformed - b.dropped_malformed,
            a.dropped_foreign - b.dropped_foreign,
            a.dropped_denied - b.dropped_denied,
            a.dropped_long_token - b.dropped_long_token,
            a.local_refused - b.local_refused,
            a.sessions_evicted - b.sessions_evicted,
            a.evicted_ip,
            a.evicted_ip_held,
            a.backend,
            a.io_uring_refused,
            a.udp_offload};
}

void print_header()
{
    std::printf("%-9s %5s %7s %10s %6s %8s %6s %8s %6s %7s %6s %9s %12s %8s %6s\n", "case", "K", "payload", "rt/s",
                "rt x", "p50 us", "p50 x", "p99 us", "p99 x", "vs base", "lost", "misrouted", "RSS/session", "cpu/rt",
                "cpu x");
    std::fflush(stdout);
}

std::string ratio_text(const std::optional<double>& ratio)
{
    return ratio ? fmt("%.2f", *ratio) : "-";
}

void print_row(const Row& r, bool details = true)
{
    std::printf("%-9s %5u %7zu %10.0f %6s %8.1f %6s %8.1f %6s %7s %6llu %9llu %12s %8s %6s%s\n", r.name.c_str(), r.k,
                r.payload, r.rate, ratio_text(r.ratio).c_str(), r.p50_us, ratio_text(r.p50_ratio).c_str(), r.p99_us,
                ratio_text(r.p99_ratio).c_str(), ratio_text(r.base_ratio).c_str(),
                static_cast<unsigned long long>(r.counters.lost), static_cast<unsigned long long>(r.counters.wrong()),
                r.rss_per_session ? (fmt("%.0f", *r.rss_per_session) + " B").c_str() : "-",
                r.cpu_us ? fmt("%.2f us", *r.cpu_us).c_str() : "-", ratio_text(r.cpu_ratio).c_str(), r.note.c_str());
    if (!details)
        return;
    if (!r.cpu.empty())
        std::printf("          %s\n", r.cpu.c_str());
    const auto& c = r.counters;
    if (c.wrong() || c.late)
        std::printf("          detail: misrouted %llu, bad frame %llu, corrupt %llu, unexpected %llu, late %llu\n",
                    (unsigned long long)c.misrouted, (unsigned long long)c.bad_frame, (unsigned long long)c.corrupt,
                    (unsigned long long)c.unexpected, (unsigned long long)c.late);
    std::fflush(stdout);
}

// One real peer's closed loop through the data path, first alone, then
// while the flood runs; prints both, the memory before and after the flood
// and what the data path counted meanwhile. False when the flood did harm
// that no flood may do: a wrong answer to the peer, or a session opened.
bench::LoadSettings load_settings(const Options& opt, std::uint32_t remotes, std::size_t payload)
{
    bench::LoadSettings settings;
    settings.remotes = remotes;
    settings.payload = payload;
    settings.in_flight = opt.in_flight;
    settings.timeout = std::chrono::milliseconds(opt.timeout_ms);
    return settings;
}

// What the flood sent, what the data path counted of it, and the memory and
// sessions around it.
struct FloodOutcome {
    Flooder::Sent sent;
    double seconds = 0;
    qm::TrafficFigures during;
    long rss_before = 0, rss_after = 0;
    std::size_t sessions_before = 0, sessions_after = 0;
};

std::string flood_detail(const FloodOutcome& f)
{
    auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "flood: %llu sent in %.2f s (%llu malformed and %llu foreign to the relay socket, %llu foreign "
                  "to session sockets); %llu counted as dropped, the rest dropped by the system\n"
                  "          rss before/after the flood: %ld/%ld KiB; sessions before/after: %zu/%zu\n          ",
                  u(f.sent.total()), f.seconds, u(f.sent.relay_malformed), u(f.sent.relay_foreign),
                  u(f.sent.session_foreign), u(f.during.dropped_malformed + f.during.dropped_foreign), f.rss_before,
                  f.rss_after, f.sessions_before, f.sessions_after);
    return buf + traffic_line(f.during);
}

bool run_flood_case(const Options& opt, bench::EchoService& echo, Clock::duration warmup, Clock::duration window,
                    Clock::duration phase_budget, std::vector<Row>& rows)
{
    const bench::LoadSettings settings = load_settings(opt, 1, opt.payloads.front());

    std::printf("\nflood: one real peer alone, then while %llu datagrams to drop go out at full speed "
                "(ratio = with flood / alone)\n",
                static_cast<unsigned long long>(opt.flood));
    bench::LoadClient client(bench::Framing{true, TOKEN}, settings);
    DataPathThread dp;
    const std::uint16_t relay_port = dp.start(client.port(), echo.port(), opt.sweep);
    client.set_destination(relay_port);
    auto opened = client.open_remotes(Clock::now() + 20s);
    if (opened.opened != 1) {
        std::printf("flood: the real peer got no answer, case left out\n");
        return false;
    }
    unsigned char six[6];
    bench::remote_bytes(0, six);
    const qm::Remote peer = qm::unpack_remote(std::string_view(reinterpret_cast<const char*>(six), 6));

    auto m = client.measure(warmup, window, Clock::now() + phase_budget);
    Row alone = summarize("alone", 1, settings.payload, m);

    FloodOutcome f;
    f.sessions_before = dp.session_count();
    f.rss_before = rss_kib();
    const qm::TrafficFigures before = dp.figures();
    Flooder flood(relay_port, {dp.session_address(qm::pseudo_remote), dp.session_address(peer)});
    flood.start(opt.flood, Clock::now() + warmup + window);
    m = client.measure(warmup, window, Clock::now() + phase_budget);
    std::tie(f.sent, f.seconds) = flood.join();
    // What is still queued in the data path's sockets is taken in first.
    std::this_thread::sleep_for(200ms);
    f.during = dp.figures() - before;
    f.rss_after = rss_kib();
    f.sessions_after = dp.session_count();

    Row flooded = summarize("flooded", 1, settings.payload, m);
    flooded.ratio = alone.rate > 0 ? flooded.rate / alone.rate : 0;
    flooded.p99_ratio = alone.p99_us > 0 ? flooded.p99_us / alone.p99_us : 0;
    flooded.cpu = flood_detail(f);
    const bool harmless = m.counters.wrong() == 0 && f.sessions_after == f.sessions_before;
    if (!harmless)
        flooded.note += " harmed";
    if (!dp.shutdown())
        flooded.note += " unclean-shutdown";
    print_row(alone);
    print_row(flooded);
    rows.push_back(alone);
    rows.push_back(flooded);
    return harmless;
}

// Descriptors the process holds.
std::size_t open_descriptors()
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        (void)entry, ++n;
    return n;
}

// The relay's side of the eviction case: one socket that sends downstream
// frames for any remote and takes the upstream frames the data path sends
// back, noting when each awaited answer came.
class EvictionRelay {
public:
    EvictionRelay()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0)
            throw std::runtime_error("eviction case: no socket");
        int size = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd_);
            throw std::runtime_error("eviction case: cannot bind");
        }
        port_ = ntohs(a.sin_port);
    }
    ~EvictionRelay() { ::close(fd_); }

    std::uint16_t port() const { return port_; }
    void set_destination(std::uint16_t port)
    {
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(port);
    }

    // Sends one frame; an answer to a payload that starts with '?' is awaited.
    void send(const qm::Remote& remote, const std::string& payload)
    {
        const auto six = qm::pack_remote(remote);
        const std::string frame = std::string(qm::DOWN2_PREFIX) + std::string(six.begin(), six.end()) + payload;
        if (payload.starts_with('?'))
            awaited_[payload] = {Clock::now(), std::nullopt};
        while (::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) < 0 &&
               errno == EAGAIN)
            drain();
    }

    // Takes every upstream frame waiting; notes the awaited answers.
    void drain()
    {
        char buf[2048];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0)
                return;
            const std::string_view frame(buf, static_cast<std::size_t>(n));
            if (!frame.starts_with("QMU2") || frame.size() < 5)
                continue;
            const std::size_t at = 5 + static_cast<unsigned char>(frame[4]) + 6;
            if (frame.size() < at)
                continue;
            const std::string payload(frame.substr(at));
            if (auto it = awaited_.find(payload); it != awaited_.end() && !it->second.second)
                it->second.second = Clock::now();
        }
    }

    // Waits up to `limit` for an awaited answer; its round trip in ms.
    std::optional<double> answer_ms(const std::string& payload, Clock::duration limit)
    {
        const auto until = Clock::now() + limit;
        for (;;) {
            drain();
            const auto& [sent, answered] = awaited_.at(payload);
            if (answered)
                return std::chrono::duration<double, std::milli>(*answered - sent).count();
            if (Clock::now() >= until)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 5);
        }
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in to_{};
    std::map<std::string, std::pair<Clock::time_point, std::optional<Clock::time_point>>> awaited_;
};

// One address opens a session from each of N ports at a steady rate while a
// peer of another address, established before, keeps asking for its echo
// and, halfway through, a newcomer of a third address asks for its first.
// Prints the newcomer's answer time, the established peer's answers, what
// was evicted, the most sessions seen against the cap, and the memory and
// descriptors before and after. False when either peer went unanswered or
// the table grew past its cap.
bool run_eviction_case(const Options& opt, bench::EchoService& echo)
{
    std::printf("\neviction: %u new remotes of one address at %u/s, an established peer and a newcomer of "
                "other addresses meanwhile\n",
                opt.evict_flood, opt.evict_rate);
    EvictionRelay relay;
    DataPathThread dp;
    relay.set_destination(dp.start(relay.port(), echo.port(), opt.sweep));
    const qm::Remote established{{198, 51, 100, 1}, 5000};
    const qm::Remote newcomer{{192, 0, 2, 55}, 6000};
    relay.send(established, "?e-start");
    if (!relay.answer_ms("?e-start", 5s)) {
        std::printf("eviction: the established peer got no answer, case left out\n");
        return false;
    }
    const std::size_t cap = dp.session_cap();
    const long rss_before = rss_kib();
    const std::size_t fds_before = open_descriptors();
    const qm::TrafficFigures before = dp.figures();

    constexpr std::uint32_t PING_EVERY = 1000;
    std::vector<std::string> pings;
    std::size_t most_sessions = dp.session_count();
    const auto start = Clock::now();
    const auto step = std::chrono::duration<double>(1.0 / opt.evict_rate);
    for (std::uint32_t i = 0; i < opt.evict_flood; ++i) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(step * i));
        relay.send(qm::Remote{{203, 0, 113, 9}, static_cast<std::uint16_t>(1 + i)}, "flood");
        if (i % PING_EVERY == PING_EVERY - 1) {
            pings.push_back("?e-" + std::to_string(i));
            relay.send(established, pings.back());
            most_sessions = std::max(most_sessions, dp.session_count());
        }
        if (i == opt.evict_flood / 2)
            relay.send(newcomer, "?newcomer");
        relay.drain();
    }
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto newcomer_ms = relay.answer_ms("?newcomer", 2s);
    std::size_t answered = 0;
    double worst_ms = 0;
    for (const auto& ping : pings)
        if (const auto ms = relay.answer_ms(ping, 1s)) {
            ++answered;
            worst_ms = std::max(worst_ms, *ms);
        }
    relay.send(established, "?e-after");
    const auto after_ms = relay.answer_ms("?e-after", 2s);
    most_sessions = std::max(most_sessions, dp.session_count());
    const qm::TrafficFigures during = dp.figures() - before;
    const long rss_after = rss_kib();
    const std::size_t fds_after = open_descriptors();
    const bool clean = dp.shutdown();

    std::printf("eviction: %u new remotes in %.2f s; newcomer answered %s; established peer: %zu of %zu "
                "answered during the flood (worst %.1f ms), after it %s\n",
                opt.evict_flood, flood_seconds, newcomer_ms ? fmt("in %.1f ms", *newcomer_ms).c_str() : "never",
                answered, pings.size(), worst_ms, after_ms ? fmt("in %.1f ms", *after_ms).c_str() : "never");
    std::printf("          sessions: cap %zu, most seen %zu; evicted %llu (last of 203.0.113.9, which held %llu)\n"
                "          rss before/after: %ld/%ld KiB; descriptors before/after: %zu/%zu%s\n          %s\n",
                cap, most_sessions, static_cast<unsigned long long>(during.sessions_evicted),
                static_cast<unsigned long long>(during.evicted_ip_held), rss_before, rss_after, fds_before, fds_after,
                clean ? "" : " unclean-shutdown", traffic_line(during).c_str());
    return newcomer_ms && after_ms && answered == pings.size() && most_sessions <= cap;
}

// The time each part of the run may take: the warm-up and window of each
// measuring phase, a phase as a whole (warm-up, window, a drain of one
// timeout, slack), the opening of the remotes, and the whole program.
struct Budgets {
    Clock::duration warmup, window, phase, open, total;
};

Budgets budgets_for(const Options& opt)
{
    Budgets b;
    b.warmup = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup));
    b.window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
    const auto timeout = std::chrono::milliseconds(opt.timeout_ms);
    b.phase = b.warmup + b.window + 2 * timeout + 2s;
    b.open = 20s;
    const std::size_t cases = opt.ks.size() * opt.payloads.size();
    const auto flood_budget = opt.flood ? 2 * b.phase + b.open + 10s : Clock::duration::zero();
    const auto evict_budget = opt.evict_flood
                                  ? std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(double(opt.evict_flood) / opt.evict_rate)) +
                                        60s
                                  : Clock::duration::zero();
    // Per run of a case: the baseline's phase, and the forwarder's and the
    // data path's, each after opening its remotes.
    b.total =
        cases * opt.runs * (3 * b.phase + 2 * b.open + 10s) + opt.ks.size() * 45s + flood_budget + evict_budget + 10s;
    return b;
}

// The ceiling: the same client straight to the echo service, no hop between.
Row measure_baseline(bench::EchoService& echo, const Budgets& b, const bench::LoadSettings& settings)
{
    bench::LoadClient client(bench::Framing{false, ""}, settings);
    client.set_destination(echo.port());
    std::string cpu;
    auto m = CpuProbe{echo, {}}.measure(client, b.warmup, b.window, b.phase, cpu);
    Row base = summarize("baseline", settings.remotes, settings.payload, m);
    base.cpu = cpu;
    return base;
}

// The memory per session, from a fresh process when the probe counted every
// session, else from this process.
void note_memory(Row& row, const std::optional<RssProbe>& probe, std::uint32_t k, long rss_before, long rss_after)
{
    if (probe && probe->sessions == k + 1) {
        row.rss_per_session = (probe->after_kib - probe->before_kib) * 1024.0 / k;
    } else {
        row.rss_per_session = (rss_after - rss_before) * 1024.0 / k;
        row.note += " rss-in-process";
    }
}

// The hellos and memory figures that follow the thread shares on the row's
// detail line.
void note_details(Row& row, std::uint64_t hellos, std::size_t sessions, const std::optional<RssProbe>& probe,
                  long rss_before, long rss_after, const qm::TrafficFigures& traffic)
{
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "; %llu hellos\n          rss before/with %zu sessions: ", (unsigned long long)hellos, sessions);
    row.cpu += buf;
    if (probe) {
        std::snprintf(buf, sizeof buf, "fresh process %ld/%ld KiB, ", probe->before_kib, probe->after_kib);
        row.cpu += buf;
    }
    std::snprintf(buf, sizeof buf, "this process %ld/%ld KiB", rss_before, rss_after);
    row.cpu += buf;
    row.cpu += "\n          " + traffic_line(traffic);
}

// Whether every remote answered, has its session (the pseudo remote's
// besides) and the framing is v2; the row notes what went wrong.
bool check_opened(Row& row, const bench::OpenResult& opened, std::uint32_t k, std::size_t sessions, bool v2)
{
    const bool ok = opened.opened == k && sessions == k + 1 && v2;
    if (!ok)
        row.note += " open:" + std::to_string(opened.opened) + "/" + std::to_string(k) +
                    " sessions:" + std::to_string(sessions) + (v2 ? "" : " not-v2");
    if (opened.counters.wrong())
        row.note += " wrong-while-opening:" + std::to_string(opened.counters.wrong());
    if (opened.hit_deadline)
        row.note += " open-deadline";
    return ok;
}

// The thread's CPU time over the whole measurement (warm-up, window and the
// drain) per round trip answered in it, in microseconds.
std::optional<double> cpu_per_round_trip(double cpu_seconds, const bench::MeasureResult& m)
{
    if (m.counters.answered == 0)
        return std::nullopt;
    return 1e6 * cpu_seconds / double(m.counters.answered);
}

// The same load through the data path. `ok` turns false when not every
// remote got its session (or the framing stayed v1).
Row measure_data_path(const Options& opt, bench::EchoService& echo, const Budgets& b,
                      const bench::LoadSettings& settings, const std::optional<RssProbe>& probe, bool& ok,
                      qm::DataPathBackend backend = qm::DataPathBackend::epoll, bool per_ip_sources = true)
{
    const std::uint32_t k = settings.remotes;
    bench::LoadClient client(bench::Framing{true, TOKEN}, settings);
    DataPathThread dp;
    const long rss_before = rss_kib();
    client.set_destination(
        dp.start(client.port(), echo.port(), opt.sweep, backend, opt.udp_offload, per_ip_sources, opt.proxy_header));
    auto opened = client.open_remotes(Clock::now() + b.open);
    const std::size_t sessions = dp.session_count();
    // The first remote's session as the echo service sees it: its own
    // address with per-ip sources, 127.0.0.1 with the shared one.
    unsigned char first[6];
    bench::remote_bytes(0, first);
    const sockaddr_in seen_as =
        dp.session_address(qm::unpack_remote(std::string_view(reinterpret_cast<const char*>(first), 6)));
    const long rss_after = rss_kib();
    const bool v2 = dp.use_v2();

    std::string cpu;
    CpuProbe probe_cpu{echo, [&dp] { return dp.cpu_seconds(); }};
    auto m = probe_cpu.measure(client, b.warmup, b.window, b.phase, cpu);
    const bool uring = backend == qm::DataPathBackend::io_uring;
    Row row = summarize(uring ? (per_ip_sources ? "uring" : "ur-shared") : (per_ip_sources ? "datapath" : "dp-shared"),
                        k, settings.payload, m);
    row.cpu = cpu;
    row.cpu_us = cpu_per_round_trip(probe_cpu.path_cpu_seconds, m);
    const qm::TrafficFigures traffic = dp.figures();
    note_memory(row, probe, k, rss_before, rss_after);
    if (!check_opened(row, opened, k, sessions, v2))
        ok = false;
    if (!dp.shutdown())
        row.note += " unclean-shutdown";
    note_details(row, m.counters.hellos + opened.counters.hellos, sessions, probe, rss_before, rss_after, traffic);
    char seen[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &seen_as.sin_addr, seen, sizeof seen);
    row.cpu += std::string("\n          peer sources: ") + (per_ip_sources ? "per-ip" : "shared") +
               ", the first remote seen as " + seen + (opt.proxy_header ? ", PROXY v2 header on" : "");
    if (traffic.peer_source_refused != 0)
        row.cpu += std::string(" (own sources refused: ") + std::strerror(traffic.peer_source_refused) + ")";
    if (per_ip_sources != (ntohl(seen_as.sin_addr.s_addr) != INADDR_LOOPBACK))
        row.note += " wrong-source";
    if (const auto& o = traffic.udp_offload) {
        auto state = [&](int refused) {
            return o->off_by_setting ? std::string("off")
                   : refused         ? std::string("refused: ") + std::strerror(refused)
                                     : std::string("on");
        };
        row.cpu += "\n          offload: segmented sends " + state(o->sends_refused) + ", coalesced receives " +
                   state(o->receives_refused);
    }
    return row;
}

// The same load through the hand-written forwarder, the yardstick, set up
// as the data path is: the same token, HELLO interval and idle sweep.
Row measure_forwarder(const Options& opt, bench::EchoService& echo, const Budgets& b,
                      const bench::LoadSettings& settings, bool& ok)
{
    const std::uint32_t k = settings.remotes;
    bench::LoadClient client(bench::Framing{true, TOKEN}, settings);
    bench::ForwarderConfig config;
    config.relay_port = client.port();
    config.local_port = echo.port();
    config.token_b = TOKEN;
    config.hello_interval = 1.0;
    if (!opt.sweep)
        config.sweep_period = std::numeric_limits<double>::infinity();
    bench::EpollForwarder forwarder(config);
    client.set_destination(forwarder.port());
    auto opened = client.open_remotes(Clock::now() + b.open);
    const std::size_t sessions = forwarder.session_count();
    const bool v2 = forwarder.use_v2();

    std::string cpu;
    CpuProbe probe_cpu{echo, [&forwarder] { return forwarder.cpu_seconds(); }, "forwarder"};
    auto m = probe_cpu.measure(client, b.warmup, b.window, b.phase, cpu);
    Row row = summarize("forwarder", k, settings.payload, m);
    row.cpu_us = cpu_per_round_trip(probe_cpu.path_cpu_seconds, m);
    const qm::TrafficFigures traffic = forwarder.figures();
    forwarder.stop();
    row.cpu = cpu + "; " + std::to_string(m.counters.hellos + opened.counters.hellos) + " hellos\n          " +
              traffic_line(traffic);
    if (!check_opened(row, opened, k, sessions, v2))
        ok = false;
    return row;
}

// A measurement that threw becomes a row that says so.
template <typename Measure>
Row measured(const char* name, const bench::LoadSettings& settings, bool& ok, Measure measure)
{
    try {
        return measure();
    } catch (const std::exception& e) {
        Row row;
        row.name = name;
        row.k = settings.remotes;
        row.payload = settings.payload;
        row.note = std::string(" failed: ") + e.what();
        ok = false;
        return row;
    }
}

// The rows of one case, one list per contender, in the order of the runs.
struct CaseRuns {
    std::vector<Row> base, forwarder, data_path, uring;
    // The same with the shared source, where it is measured too.
    std::vector<Row> data_path_shared, uring_shared;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The median over the runs of one figure's ratio between two contenders'
// rows of the same run: the two ran minutes apart at most, so a ratio is
// less at the mercy of what else the machine did than the figures are.
// Nothing when no run has both rows.
std::optional<double> median_ratio(const std::vector<Row>& of, const std::vector<Row>& to, double Row::*figure)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(of.size(), to.size()); ++i)
        if (to[i].*figure > 0)
            ratios.push_back(of[i].*figure / to[i].*figure);
    if (ratios.empty())
        return std::nullopt;
    return median(ratios);
}

// The same for the CPU per round trip, over the runs that have it.
std::optional<double> median_cpu_ratio(const std::vector<Row>& of, const std::vector<Row>& to)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(of.size(), to.size()); ++i)
        if (of[i].cpu_us && to[i].cpu_us && *to[i].cpu_us > 0)
            ratios.push_back(*of[i].cpu_us / *to[i].cpu_us);
    if (ratios.empty())
        return std::nullopt;
    return median(ratios);
}

// The row of the run with the median round trips (its details and memory),
// with the median of each figure, and the losses and wrong answers of all
// runs together.
Row median_row(const std::vector<Row>& runs)
{
    std::vector<std::size_t> order(runs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return runs[a].rate < runs[b].rate; });
    Row row = runs[order[order.size() / 2]];
    std::vector<double> rate, p50, p99, cpu;
    bench::Counters sum;
    for (const Row& r : runs) {
        if (r.cpu_us)
            cpu.push_back(*r.cpu_us);
        rate.push_back(r.rate);
        p50.push_back(r.p50_us);
        p99.push_back(r.p99_us);
        sum.sent += r.counters.sent;
        sum.answered += r.counters.answered;
        sum.lost += r.counters.lost;
        sum.late += r.counters.late;
        sum.misrouted += r.counters.misrouted;
        sum.bad_frame += r.counters.bad_frame;
        sum.corrupt += r.counters.corrupt;
        sum.unexpected += r.counters.unexpected;
        if (&r != &runs[order[order.size() / 2]] && !r.note.empty() && row.note.find(r.note) == std::string::npos)
            row.note += r.note;
    }
    row.rate = median(rate);
    row.p50_us = median(p50);
    row.p99_us = median(p99);
    row.cpu_us = cpu.empty() ? std::nullopt : std::optional(median(cpu));
    row.counters = sum;
    return row;
}

// Every run's ratios of the data path to the forwarder, for the detail line.
std::string ratios_per_run(const CaseRuns& c)
{
    std::string out = "runs (data path / forwarder):";
    for (std::size_t i = 0; i < std::min(c.forwarder.size(), c.data_path.size()); ++i) {
        const Row& f = c.forwarder[i];
        const Row& d = c.data_path[i];
        auto part = [](double of, double to) { return to > 0 ? fmt("%.2f", of / to) : std::string("-"); };
        out += " [rt " + part(d.rate, f.rate) + ", p50 " + part(d.p50_us, f.p50_us) + ", p99 " +
               part(d.p99_us, f.p99_us) +
               (d.cpu_us && f.cpu_us ? ", cpu " + part(*d.cpu_us, *f.cpu_us) : std::string()) + "]";
    }
    return out;
}

// Each run of a case: the baseline, then the forwarder and the data path,
// which goes first by turns, so that neither always runs on a machine the
// other has just warmed or left busy.
CaseRuns run_case(const Options& opt, bench::EchoService& echo, const Budgets& b, const bench::LoadSettings& settings,
                  const std::optional<RssProbe>& probe, bool& ok)
{
    CaseRuns c;
    auto note = [&](int run, const Row& row) {
        std::printf("  run %d/%d %-9s %10.0f rt/s, p50 %.1f us, p99 %.1f us, lost %llu, wrong %llu%s\n", run + 1,
                    opt.runs, row.name.c_str(), row.rate, row.p50_us, row.p99_us,
                    static_cast<unsigned long long>(row.counters.lost),
                    static_cast<unsigned long long>(row.counters.wrong()), row.note.c_str());
    };
    for (int run = 0; run < opt.runs; ++run) {
        if (!opt.skip_baseline)
            note(run, c.base.emplace_back(measure_baseline(echo, b, settings)));
        const bool forwarder_first = run % 2 == 0;
        for (const bool forwarder_turn : {forwarder_first, !forwarder_first}) {
            if (forwarder_turn && !opt.skip_forwarder)
                note(run, c.forwarder.emplace_back(measured("forwarder", settings, ok, [&] {
                    return measure_forwarder(opt, echo, b, settings, ok);
                })));
            else if (!forwarder_turn) {
                if (opt.epoll_backend && opt.per_ip_sources)
                    note(run, c.data_path.emplace_back(measured("datapath", settings, ok, [&] {
                        return measure_data_path(opt, echo, b, settings, probe, ok);
                    })));
                if (opt.epoll_backend && opt.shared_sources)
                    note(run, c.data_path_shared.emplace_back(measured("dp-shared", settings, ok, [&] {
                        return measure_data_path(opt, echo, b, settings, probe, ok, qm::DataPathBackend::epoll, false);
                    })));
                if (opt.uring_backend && opt.per_ip_sources)
                    note(run, c.uring.emplace_back(measured("uring", settings, ok, [&] {
                        return measure_data_path(opt, echo, b, settings, probe, ok, qm::DataPathBackend::io_uring);
                    })));
                if (opt.uring_backend && opt.shared_sources)
                    note(run, c.uring_shared.emplace_back(measured("ur-shared", settings, ok, [&] {
                        return measure_data_path(opt, echo, b, settings, probe, ok, qm::DataPathBackend::io_uring,
                                                 false);
                    })));
            }
        }
    }
    return c;
}

// The case's rows: each contender's medians, the data path's ratios to the
// forwarder and every row's round trips against the baseline's.
std::vector<Row> case_rows(const CaseRuns& c)
{
    std::vector<Row> rows;
    if (!c.base.empty())
        rows.push_back(median_row(c.base));
    if (!c.forwarder.empty()) {
        Row f = median_row(c.forwarder);
        f.base_ratio = median_ratio(c.forwarder, c.base, &Row::rate);
        rows.push_back(f);
    }
    for (const std::vector<Row>* runs : {&c.data_path, &c.data_path_shared, &c.uring, &c.uring_shared}) {
        if (runs->empty())
            continue;
        Row d = median_row(*runs);
        d.base_ratio = median_ratio(*runs, c.base, &Row::rate);
        d.ratio = median_ratio(*runs, c.forwarder, &Row::rate);
        d.p50_ratio = median_ratio(*runs, c.forwarder, &Row::p50_us);
        d.p99_ratio = median_ratio(*runs, c.forwarder, &Row::p99_us);
        d.cpu_ratio = median_cpu_ratio(*runs, c.forwarder);
        if (!c.forwarder.empty() && runs == &c.data_path)
            d.cpu += "\n          " + ratios_per_run(c);
        rows.push_back(d);
    }
    return rows;
}

// Every remote count with every payload size, each case run as often as
// asked. False when a forwarder or data path run failed.
bool run_cases(const Options& opt, bench::EchoService& echo, const Budgets& b, std::vector<Row>& rows)
{
    bool ok = true;
    for (auto k : opt.ks) {
        const auto probe = probe_rss(k, opt.sweep);
        for (auto payload : opt.payloads) {
            const CaseRuns runs = run_case(opt, echo, b, load_settings(opt, k, payload), probe, ok);
            for (const Row& row : case_rows(runs)) {
                print_row(row);
                rows.push_back(row);
            }
        }
    }
    return ok;
}

void print_intro(const Options& opt)
{
    std::printf("data path benchmark: %d in flight, %.1f s window after %.1f s warm-up, timeout %d ms, %u CPUs%s\n",
                opt.in_flight, opt.seconds, opt.warmup, opt.timeout_ms, std::thread::hardware_concurrency(),
                opt.sweep ? ", idle sweep on" : "");
    std::printf("baseline = the same client straight to the echo service; forwarder = through a hand-written\n"
                "epoll forwarder doing the same work per datagram (the yardstick); datapath = through the data path.\n"
                "Rows give the median of %d runs; forwarder and data path take turns going first.\n"
                "rt x, p50 x, p99 x: the data path's round trips per second, p50 and p99 latency as ratios to the\n"
                "forwarder's (median of the runs' ratios): round trips above 1 are better, latency below 1 is better.\n"
                "vs base: round trips as a share of the baseline's.\n"
                "cpu/rt: CPU time of the contender's own thread (the data path's loop, the forwarder's) per round\n"
                "trip; cpu x: the data path's as a ratio to the forwarder's (below 1 is better).\n"
                "The data path's UDP offloads toward and from the relay: %s.\n"
                "Peer sources at the echo service: %s (datapath/uring: each remote IP its own address in\n"
                "127.0.0.0/8; dp-shared/ur-shared: one source for all).\n",
                opt.runs, opt.udp_offload ? "on where the kernel takes them" : "off",
                opt.per_ip_sources && opt.shared_sources ? "per-ip and shared"
                : opt.per_ip_sources                     ? "per-ip"
                                                         : "shared");
    std::printf("load average at start: %s\n\n", load_average().c_str());
    print_header();
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    try {
        opt = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "data_path_bench: %s\n", e.what());
        usage();
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::pthread_setname_np(::pthread_self(), "qm-relay-client");
    // Every session is a socket: 10,000 remotes need more than a desktop
    // session's default of 1,024 descriptors, as the program itself does.
    qm::raise_descriptor_limit();
    if (opt.rss_probe)
        return run_rss_probe(*opt.rss_probe, opt.sweep,
                             opt.uring_backend && !opt.epoll_backend ? qm::DataPathBackend::io_uring
                                                                     : qm::DataPathBackend::epoll,
                             opt.proxy_header);

    const Budgets budgets = budgets_for(opt);
    Watchdog watchdog(budgets.total);
    bench::EchoService echo(budgets.total, opt.proxy_header);
    print_intro(opt);

    std::vector<Row> rows;
    int exit_code = run_cases(opt, echo, budgets, rows) ? 0 : 1;
    if (opt.flood && !run_flood_case(opt, echo, budgets.warmup, budgets.window, budgets.phase, rows))
        exit_code = 1;
    if (opt.evict_flood && !run_eviction_case(opt, echo))
        exit_code = 1;

    std::printf("\nload average at end: %s\n", load_average().c_str());
    print_header();
    for (auto& r : rows)
        print_row(r, false);

    echo.stop();
    return exit_code;
}
