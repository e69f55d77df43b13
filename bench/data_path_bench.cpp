// Plays the relay at full speed against the data path and, in the same run,
// against the bare echo service (the machine's own ceiling), and prints how
// the data path compares: round trips per second, latency, losses, wrong
// answers and resident memory per session.
//
//   data_path_bench [--seconds S] [--warmup S] [--k 1,100,1000]
//                   [--payload 64,1200] [--inflight N] [--timeout-ms MS]
//                   [--no-sweep] [--skip-baseline]
//
// All traffic stays on 127.0.0.1; every phase has a hard deadline and the
// whole program a watchdog, so it always ends by itself.

#include "echo_service.hpp"
#include "load_client.hpp"

#include "engine/data_path.hpp"
#include "engine/task.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using bench::Clock;

namespace {

const std::string TOKEN = "bench-7f3a9c2e41d8b605";

struct Options {
    double seconds = 3.0;
    double warmup = 0.5;
    std::vector<std::uint32_t> ks{1, 100, 1000};
    std::vector<std::size_t> payloads{64, 1200};
    int in_flight = 64;
    int timeout_ms = 1000;
    bool sweep = true;
    bool skip_baseline = false;
    std::optional<std::uint32_t> rss_probe;  // internal: see run_rss_probe
};

template <typename T>
std::vector<T> parse_list(const std::string& text)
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
    std::puts(
        "usage: data_path_bench [--seconds S] [--warmup S] [--k LIST] [--payload LIST]\n"
        "                       [--inflight N] [--timeout-ms MS] [--no-sweep]\n"
        "                       [--skip-baseline]\n"
        "  --seconds S     measuring window per case (default 3)\n"
        "  --warmup S      warm-up before each window (default 0.5)\n"
        "  --k LIST        remote counts, comma separated (default 1,100,1000)\n"
        "  --payload LIST  payload sizes in bytes, >= 16 (default 64,1200)\n"
        "  --inflight N    datagrams in flight in total (default 64)\n"
        "  --timeout-ms MS a datagram unanswered this long counts as lost (default 1000)\n"
        "  --no-sweep      leave out the idle sweep task, which runs as in a real run\n"
        "                  by default (with its 90 s limit it closes nothing here)\n"
        "  --skip-baseline only the data path cases (for profiling; no ratios)\n"
        "  --rss-probe K   (used internally) open K sessions, print resident memory, exit");
}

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
        else if (a == "--inflight")
            o.in_flight = std::stoi(value());
        else if (a == "--timeout-ms")
            o.timeout_ms = std::stoi(value());
        else if (a == "--sweep")
            o.sweep = true;
        else if (a == "--no-sweep")
            o.sweep = false;
        else if (a == "--skip-baseline")
            o.skip_baseline = true;
        else if (a == "--rss-probe")
            o.rss_probe = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        } else
            throw std::invalid_argument("unknown option " + a);
    }
    if (o.seconds <= 0 || o.seconds > 60 || o.warmup < 0 || o.warmup > 10)
        throw std::invalid_argument("--seconds must be in (0, 60], --warmup in [0, 10]");
    if (o.in_flight < 1 || o.in_flight > 1024)
        throw std::invalid_argument("--inflight must be in [1, 1024]");
    if (o.timeout_ms < 10 || o.timeout_ms > 10000)
        throw std::invalid_argument("--timeout-ms must be in [10, 10000]");
    if (o.rss_probe)
        o.ks = {*o.rss_probe};
    for (auto k : o.ks)
        if (k < 1 || k > 60000)
            throw std::invalid_argument("--k values must be in [1, 60000]");
    for (auto p : o.payloads)
        if (p < 16 || p > 4000)
            throw std::invalid_argument("--payload values must be in [16, 4000]");
    return o;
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

// Every session is a socket; a thousand remotes need more than the usual
// default of descriptors.
void raise_descriptor_limit(std::uint32_t max_k)
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    rlim_t want = std::min<rlim_t>(lim.rlim_max, max_k + 256);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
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
    DataPathThread() : io_(1), guard_(asio::make_work_guard(io_))
    {
        auto finished = std::make_shared<std::promise<void>>();
        finished_ = finished->get_future();
        thread_ = std::thread([this, finished] {
            ::pthread_setname_np(::pthread_self(), "qm-datapath");
            try {
                io_.run();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "data path loop: %s\n", e.what());
            }
            finished->set_value();
        });
    }

    ~DataPathThread() { shutdown(); }

    // Opens the relay socket, creates the data path with the pseudo remote's
    // session and starts the run's three loops. Gives the relay socket's port.
    std::uint16_t start(std::uint16_t relay_port, std::uint16_t echo_port, bool sweep)
    {
        return call([this, relay_port, echo_port, sweep] {
            using asio::ip::udp;
            udp::socket relay_sock(io_, udp::endpoint(asio::ip::address_v4::any(), 0));
            const std::uint16_t port = relay_sock.local_endpoint().port();
            qm::DataPathConfig config;
            config.relay_addr = udp::endpoint(asio::ip::address_v4::loopback(), relay_port);
            config.local_host = "127.0.0.1";
            config.local_port = echo_port;
            config.token_b = TOKEN;
            config.hello_interval = 1.0;
            config.stop = std::make_shared<qm::StopFlag>();
            config.push = [this](qm::StatusEvent) { hellos_.fetch_add(1, std::memory_order_relaxed); };
            path_ = qm::DataPath::create(std::move(relay_sock), std::move(config));
            path_->ensure_session(qm::pseudo_remote);
            auto ex = io_.get_executor();
            tasks_.push_back(qm::Task::spawn(ex, path_->hello_loop()));
            tasks_.push_back(qm::Task::spawn(ex, path_->relay_to_local_loop()));
            if (sweep)
                tasks_.push_back(qm::Task::spawn(ex, path_->gc_loop()));
            return port;
        });
    }

    std::size_t session_count()
    {
        return call([this] { return path_->session_count(); });
    }

    double cpu_seconds() { return bench::thread_cpu_seconds(thread_.native_handle()); }

    bool use_v2()
    {
        return call([this] { return path_->use_v2(); });
    }

    // Cancels the loops, closes every session and lets the loop run dry.
    // True when it ended on its own within the deadline.
    bool shutdown()
    {
        if (!thread_.joinable())
            return true;
        asio::post(io_, [this] {
            for (auto& t : tasks_)
                t.cancel();
            if (path_)
                path_->close_all();
        });
        guard_.reset();
        bool clean = finished_.wait_for(5s) == std::future_status::ready;
        if (!clean)
            io_.stop();
        thread_.join();
        tasks_.clear();
        path_.reset();
        return clean;
    }

private:
    // Runs f on the loop thread and waits for its result, for a bounded time.
    template <typename F>
    auto call(F f) -> decltype(f())
    {
        using R = decltype(f());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        asio::post(io_, [promise, f = std::move(f)]() mutable {
            try {
                promise->set_value(f());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (future.wait_for(5s) != std::future_status::ready)
            throw std::runtime_error("data path loop did not answer within 5 s");
        return future.get();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::shared_future<void> finished_;
    std::thread thread_;
    std::shared_ptr<qm::DataPath> path_;
    std::vector<qm::Task> tasks_;
    std::atomic<std::uint64_t> hellos_{0};
};

struct Row {
    std::string name;
    std::uint32_t k = 0;
    std::size_t payload = 0;
    double rate = 0;
    double p50_us = 0, p99_us = 0;
    bench::Counters counters;
    std::optional<double> ratio, p99_ratio, rss_per_session;
    std::string note;
    std::string cpu;  // share of one CPU each thread used while measuring
};

// Runs the measuring phase and notes how busy each thread was meanwhile.
struct CpuProbe {
    bench::EchoService& echo;
    std::function<double()> path_cpu;  // empty for the baseline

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
        if (path_cpu)
            std::snprintf(buf + n, sizeof buf - n, ", data path %.0f%%", 100 * (path_cpu() - d0) / wall);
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

int run_rss_probe(std::uint32_t k, bool sweep)
{
    Watchdog watchdog(40s);
    bench::EchoService echo(40s);
    bench::LoadSettings settings;
    settings.remotes = k;
    bench::LoadClient client(bench::Framing{true, TOKEN}, settings);
    DataPathThread dp;
    const long before = rss_kib();
    client.set_destination(dp.start(client.port(), echo.port(), sweep));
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
    int fields = std::fscanf(pipe, "rss-probe %u %ld %ld %zu %u", &kk, &r.before_kib, &r.after_kib, &r.sessions,
                             &r.opened);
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

void print_header()
{
    std::printf("%-9s %5s %7s %10s %6s %8s %8s %9s %6s %9s %12s\n", "case", "K", "payload", "rt/s", "ratio",
                "p50 us", "p99 us", "p99 ratio", "lost", "misrouted", "RSS/session");
    std::fflush(stdout);
}

void print_row(const Row& r, bool details = true)
{
    std::printf("%-9s %5u %7zu %10.0f %6s %8.1f %8.1f %9s %6llu %9llu %12s%s\n", r.name.c_str(), r.k, r.payload,
                r.rate, r.ratio ? fmt("%.2f", *r.ratio).c_str() : "-", r.p50_us, r.p99_us,
                r.p99_ratio ? fmt("%.2f", *r.p99_ratio).c_str() : "-",
                static_cast<unsigned long long>(r.counters.lost),
                static_cast<unsigned long long>(r.counters.wrong()),
                r.rss_per_session ? (fmt("%.0f", *r.rss_per_session) + " B").c_str() : "-", r.note.c_str());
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
    raise_descriptor_limit(*std::max_element(opt.ks.begin(), opt.ks.end()));
    if (opt.rss_probe)
        return run_rss_probe(*opt.rss_probe, opt.sweep);

    const auto warmup = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup));
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));
    const auto timeout = std::chrono::milliseconds(opt.timeout_ms);
    // Per measuring phase: warm-up, window, a drain of one timeout, slack.
    const auto phase_budget = warmup + window + 2 * timeout + 2s;
    const auto open_budget = 20s;
    const std::size_t cases = opt.ks.size() * opt.payloads.size();
    const auto total_budget = cases * (2 * phase_budget + open_budget + 10s) + opt.ks.size() * 45s + 10s;
    Watchdog watchdog(total_budget);
    bench::EchoService echo(total_budget);

    std::printf("data path benchmark: %d in flight, %.1f s window after %.1f s warm-up, timeout %d ms, %u CPUs%s\n",
                opt.in_flight, opt.seconds, opt.warmup, opt.timeout_ms, std::thread::hardware_concurrency(),
                opt.sweep ? ", idle sweep on" : "");
    std::printf("baseline = the same client straight to the echo service; datapath = through the data path\n");
    std::printf("load average at start: %s\n\n", load_average().c_str());
    print_header();

    std::vector<Row> rows;
    int exit_code = 0;
    for (auto k : opt.ks) {
        const auto probe = probe_rss(k, opt.sweep);
        for (auto payload : opt.payloads) {
            bench::LoadSettings settings;
            settings.remotes = k;
            settings.payload = payload;
            settings.in_flight = opt.in_flight;
            settings.timeout = timeout;

            // The ceiling: no hop between the client and the echo service.
            Row base;
            if (!opt.skip_baseline) {
                bench::LoadClient client(bench::Framing{false, ""}, settings);
                client.set_destination(echo.port());
                std::string cpu;
                auto m = CpuProbe{echo, {}}.measure(client, warmup, window, phase_budget, cpu);
                base = summarize("baseline", k, payload, m);
                base.cpu = cpu;
                print_row(base);
                rows.push_back(base);
            }

            // The same load through the data path.
            Row row;
            try {
                bench::LoadClient client(bench::Framing{true, TOKEN}, settings);
                DataPathThread dp;
                const long rss_before = rss_kib();
                client.set_destination(dp.start(client.port(), echo.port(), opt.sweep));
                auto opened = client.open_remotes(Clock::now() + open_budget);
                const std::size_t sessions = dp.session_count();
                const long rss_after = rss_kib();
                const bool v2 = dp.use_v2();

                std::string cpu;
                auto m = CpuProbe{echo, [&dp] { return dp.cpu_seconds(); }}.measure(client, warmup, window,
                                                                                     phase_budget, cpu);
                row = summarize("datapath", k, payload, m);
                row.cpu = cpu;
                if (!opt.skip_baseline) {
                    row.ratio = base.rate > 0 ? row.rate / base.rate : 0;
                    row.p99_ratio = base.p99_us > 0 ? row.p99_us / base.p99_us : 0;
                }
                if (probe && probe->sessions == k + 1) {
                    row.rss_per_session = (probe->after_kib - probe->before_kib) * 1024.0 / k;
                } else {
                    row.rss_per_session = (rss_after - rss_before) * 1024.0 / k;
                    row.note += " rss-in-process";
                }
                if (opened.opened != k || sessions != k + 1 || !v2) {
                    row.note += " open:" + std::to_string(opened.opened) + "/" + std::to_string(k) +
                                " sessions:" + std::to_string(sessions) + (v2 ? "" : " not-v2");
                    exit_code = 1;
                }
                if (opened.counters.wrong())
                    row.note += " wrong-while-opening:" + std::to_string(opened.counters.wrong());
                if (opened.hit_deadline)
                    row.note += " open-deadline";
                if (!dp.shutdown())
                    row.note += " unclean-shutdown";
                char buf[200];
                std::snprintf(buf, sizeof buf, "; %llu hellos\n          rss before/with %zu sessions: ",
                              (unsigned long long)(m.counters.hellos + opened.counters.hellos), sessions);
                row.cpu += buf;
                if (probe) {
                    std::snprintf(buf, sizeof buf, "fresh process %ld/%ld KiB, ", probe->before_kib,
                                  probe->after_kib);
                    row.cpu += buf;
                }
                std::snprintf(buf, sizeof buf, "this process %ld/%ld KiB", rss_before, rss_after);
                row.cpu += buf;
            } catch (const std::exception& e) {
                row.name = "datapath";
                row.k = k;
                row.payload = payload;
                row.note = std::string(" failed: ") + e.what();
                exit_code = 1;
            }
            print_row(row);
            rows.push_back(row);
        }
    }

    std::printf("\nload average at end: %s\n", load_average().c_str());
    print_header();
    for (auto& r : rows)
        print_row(r, false);

    echo.stop();
    return exit_code;
}
