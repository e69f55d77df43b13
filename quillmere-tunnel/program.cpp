#include "quillmere-tunnel/program.hpp"

#include "engine/local_service_watch.hpp"
#include "engine/run_config.hpp"
#include "engine/tunnel_runner.hpp"
#include "quillmere-tunnel/event_lines.hpp"
#include "quillmere-tunnel/hello_watch.hpp"
#include "quillmere-tunnel/options.hpp"
#include "quillmere-tunnel/token_source.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qm::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One turn of the drain loop: the status queue is read this often, and a
// signal ends the wait at once.
constexpr auto TURN = 75ms;
// After a stop, how long the run may take to push `stopped`; a worker still
// busy then (a renewal request in flight) is abandoned.
constexpr auto STOP_LIMIT = 2s;
// The join of a worker that has pushed `stopped`; it ends within a loop turn.
constexpr double JOIN_WAIT_SEC = 0.5;

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Sleeps one turn, or less when SIGINT or SIGTERM comes; true when one came.
bool wait_for_stop_signal(const sigset_t& set)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(TURN).count();
    const timespec turn{0, static_cast<long>(ns)};
    return ::sigtimedwait(&set, nullptr, &turn) > 0;
}

double seconds_since_start()
{
    static const auto start = Clock::now();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every line is flushed at once: the output is usually a pipe to a journal.
void put(std::FILE* to, const std::string& line)
{
    std::fputs(line.c_str(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

class Printer {
public:
    explicit Printer(bool json) : json_(json) {}

    void human(const std::string& line) const
    {
        if (!json_)
            put(stdout, stamp_now().human + " " + line);
    }
    void event(const StatusEvent& event, const std::string& local_host) const
    {
        if (json_)
            put(stdout, json_event(event, stamp_now().json, local_host));
        else if (auto line = human_line(event, local_host))
            human(*line);
        if (event.kind == "error")
            put(stderr, error_line(event));
    }
    void figures(const TrafficFigures& figures) const
    {
        json_ ? put(stdout, json_figures(figures, stamp_now().json)) : human(human_figures(figures));
    }
    void local_service(bool answering, const LocalService& local) const
    {
        json_ ? put(stdout, json_local_service(answering, local, stamp_now().json))
              : human(human_local_service(answering, local));
    }
    bool json() const { return json_; }

private:
    bool json_;
};

double hello_interval()
{
    try {
        return hello_interval_from(env_value("QM_HELLO_INTERVAL"));
    } catch (const ConfigError&) {
        return DEFAULT_HELLO_INTERVAL;  // the run itself fails with the message
    }
}

int run_tunnel(const Options& options, const std::string& token, const Endpoints& endpoints)
{
    const sigset_t signals = stop_signals();
    const Printer out(options.json);
    LocalService local{local_host_from(env_value("QM_LOCAL_HOST")), 0};
    HelloWatch hellos(hello_interval());
    LocalServiceWatch local_watch;

    auto queue = std::make_shared<StatusQueue>();
    TunnelRunner runner(queue, endpoints);
    runner.start(token, options.auto_renew);

    bool running = false;  // from "Running" to "Stopping..."
    bool failed = false;
    bool stop_requested = false;
    Clock::time_point stop_deadline;
    Clock::time_point next_figures;
    const auto stats_every = options.stats_seconds
        ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options.stats_seconds))
        : Clock::duration::zero();

    for (bool stopped = false; !stopped;) {
        while (auto event = queue->try_take()) {
            out.event(*event, local.host);
            if (event->kind == "running")
                local.port = event->integer("local_port").value_or(0);
            else if (event->kind == "stage") {
                running = event->text("stage") == STAGE_RUNNING;
                next_figures = Clock::now() + stats_every;
            } else if (event->kind == "hello" && !out.json()) {
                if (const auto say = hellos.hello(seconds_since_start()); say != HelloWatch::Say::nothing)
                    out.human(human_hello(say, hellos.silence_sec()));
            } else if (event->kind == "error")
                failed = true;
            else if (event->kind == "stopped") {
                stopped = true;
                break;
            }
        }
        if (stopped)
            break;

        if (running) {
            const double now = seconds_since_start();
            const TrafficFigures figures = runner.figures();
            switch (local_watch.update(figures, now)) {
            case LocalServiceWatch::Change::not_answering:
                out.local_service(false, local);
                break;
            case LocalServiceWatch::Change::answering_again:
                out.local_service(true, local);
                break;
            case LocalServiceWatch::Change::none:
                break;
            }
            if (!out.json())
                if (const auto say = hellos.tick(now); say != HelloWatch::Say::nothing)
                    out.human(human_hello(say, hellos.silence_sec()));
            if (options.stats_seconds && Clock::now() >= next_figures) {
                out.figures(figures);
                next_figures = std::max(next_figures + stats_every, Clock::now());
            }
        }

        if (stop_requested && Clock::now() >= stop_deadline && !runner.wait_for_worker(0.0)) {
            // A request in flight holds the worker; the process does not wait
            // for it to run into its time-outs. (A worker that has ended is
            // joined by the check; its `stopped` is drained next turn.)
            out.human("a request in flight is abandoned");
            std::fflush(nullptr);
            std::quick_exit(failed ? EXIT_FAILED : EXIT_STOPPED);
        }
        if (wait_for_stop_signal(signals) && !stop_requested) {
            stop_requested = true;
            stop_deadline = Clock::now() + STOP_LIMIT;
            runner.stop();
        }
    }

    if (options.stats_seconds)
        out.figures(runner.figures());  // the whole run's, once more at its end
    if (!runner.wait_for_worker(JOIN_WAIT_SEC)) {
        std::fflush(nullptr);
        std::quick_exit(failed ? EXIT_FAILED : EXIT_STOPPED);
    }
    if (!failed && !stop_requested) {
        put(stderr, "quillmere-tunnel: the tunnel ended by itself");
        return EXIT_FAILED;
    }
    return failed ? EXIT_FAILED : EXIT_STOPPED;
}

}  // namespace

int run_program(const std::vector<std::string>& args, const Endpoints& endpoints)
{
    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const auto parsed = parse_command_line(args, CommandEnv{env_value("QM_TOKEN")});
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        put(stderr, "quillmere-tunnel: " + error->message);
        put(stderr, "Try 'quillmere-tunnel --help'.");
        return EXIT_USAGE;
    }
    const Options& options = std::get<Options>(parsed);
    if (options.action == Options::Action::help) {
        std::fputs(help_text().c_str(), stdout);
        return EXIT_SUCCESS;
    }
    if (options.action == Options::Action::version) {
        put(stdout, "quillmere-tunnel " QM_VERSION);
        return EXIT_SUCCESS;
    }

    const auto token = load_token(options.token, stdin);
    if (const auto* error = std::get_if<UsageError>(&token)) {
        put(stderr, "quillmere-tunnel: " + error->message);
        return EXIT_USAGE;
    }
    return run_tunnel(options, std::get<std::string>(token), endpoints);
}

}  // namespace qm::cli
