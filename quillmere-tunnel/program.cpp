#include "quillmere-tunnel/program.hpp"

#include "engine/run/tunnel_runner.hpp"
#include "engine/task/overloaded.hpp"
#include "platform/stop_requests.hpp"
#include "quillmere-tunnel/event_lines.hpp"
#include "quillmere-tunnel/eviction_watch.hpp"
#include "quillmere-tunnel/hello_watch.hpp"
#include "quillmere-tunnel/line_output.hpp"
#include "quillmere-tunnel/list_files.hpp"
#include "quillmere-tunnel/options.hpp"
#include "quillmere-tunnel/retry.hpp"
#include "quillmere-tunnel/service_host.hpp"
#include "quillmere-tunnel/service_reports.hpp"
#include "quillmere-tunnel/token_source.hpp"
#include "quillmere-tunnel/visible_text.hpp"
#include "service/url_check.hpp"
#include "settings/environment.hpp"
#include "settings/setting_checks.hpp"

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
// When the process ends at once after such waits, its last lines get this
// long to go out (a flowing output takes them at once).
constexpr auto LAST_LINES_WAIT = std::chrono::milliseconds(200);
// The status endpoint's threads at the end; one still held by a client is
// left behind with the process.
constexpr double STATUS_CLOSE_WAIT_SEC = 0.5;

double seconds_since_start()
{
    static const auto start = Clock::now();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every line goes out at once, by a writer of its own: the output is
// usually a pipe to a journal, which may not read.
void put(std::FILE* to, const std::string& line)
{
    (to == stderr ? standard_error() : standard_output()).put(line);
}

class Printer {
public:
    Printer(bool json, bool peers) : json_(json), peers_(peers) {}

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
        else if (auto peer = peers_ ? human_peer_line(event) : std::nullopt)
            human(*peer);
    }
    // After the event's own line, in either mode.
    void error(const ErrorEvent& error) const { put(stderr, error_line(error)); }
    void figures(const TrafficFigures& figures) const
    {
        json_ ? put(stdout, json_figures(figures, stamp_now().json)) : human(human_figures(figures));
    }
    void local_service(bool answering, const LocalService& local) const
    {
        json_ ? put(stdout, json_local_service(answering, local, stamp_now().json))
              : human(human_local_service(answering, local));
    }
    void retry(const RetrySchedule::Retry& retry) const
    {
        json_ ? put(stdout, json_retry(retry, stamp_now().json)) : human(human_retry(retry));
    }
    void fallback(int io_uring_refused) const
    {
        json_ ? put(stdout, json_fallback(io_uring_refused, stamp_now().json))
              : human(human_fallback(io_uring_refused));
    }

    void lists_reloaded(const PeerLists& lists) const
    {
        json_ ? put(stdout, json_lists_reloaded(lists, stamp_now().json)) : human(human_lists_reloaded(lists));
    }

    void eviction(const Eviction& eviction) const
    {
        json_ ? put(stdout, json_eviction(eviction, stamp_now().json)) : human(human_eviction(eviction));
    }
    bool json() const { return json_; }

private:
    bool json_;
    bool peers_;
};

// The allow and deny lists: the variables', read and checked when the
// program starts, and the list files' as last read (at start, then at each
// reload request); a run takes both as one list of each kind.
struct ListsInForce {
    PeerLists from_variables;
    PeerLists from_files;

    PeerLists both() const
    {
        PeerLists lists = from_variables;
        lists.add(from_files);
        return lists;
    }
};

RunSettings with_lists(RunSettings settings, const ListsInForce& lists)
{
    settings.peer_lists = lists.both();
    return settings;
}

// One run of the tunnel from the command line: the runner, what has been
// printed of it so far, and the stop that SIGINT or SIGTERM asked for.
class CommandRun {
public:
    // The run's settings are read here, at each run's start; the idle limit
    // was read when the program started, the lists are those in force.
    CommandRun(const Options& options, const std::string& token, const Endpoints& endpoints,
               const SessionIdleSetting& session_idle, ListsInForce& lists, const RunTiming& timing,
               ServiceReports& reports)
        : options_(options),
          out_(options.json, options.peers),
          lists_(lists),
          reports_(reports),
          settings_(with_lists(run_settings_from_environment(endpoints.service_host), lists)),
          local_{settings_.local_host, 0},
          // An interval the run cannot use fails the run with its message.
          hellos_(settings_.hello_interval.value_or(DEFAULT_HELLO_INTERVAL)),
          runner_(queue_, session_idle, endpoints, timing),
          stats_every_(options.stats_seconds ? std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(*options.stats_seconds))
                                             : Clock::duration::zero())
    {
        reports_.run_started();
        runner_.start(token, options.auto_renew, settings_);
    }

    // Turns until the run has pushed `stopped`; the exit status.
    int run()
    {
        while (!print_queued_events()) {
            if (running_)
                watch_running_tunnel();
            reports_.turn(runner_.figures(), runner_.heartbeat(), running_ && !stop_requested_);
            abandon_overdue_stop();
            wait_for_turn_or_signal();
        }
        reports_.turn(runner_.figures(), runner_.heartbeat(), false);
        return finish();
    }

    const Printer& printer() const { return out_; }
    bool reached_running() const { return reached_running_; }
    bool stop_requested() const { return stop_requested_; }

private:
    int exit_status() const { return failed_ ? EXIT_FAILED : EXIT_STOPPED; }

    // Prints what the run has queued; true once `stopped` came.
    bool print_queued_events()
    {
        while (auto event = queue_->try_take()) {
            out_.event(*event, local_.host);
            reports_.event(*event);
            const bool stopped = std::visit(overloaded{
                                                [&](const StageEvent& e) {
                                                    running_ = e.stage == Stage::running;
                                                    reached_running_ = reached_running_ || running_;
                                                    next_figures_ = Clock::now() + stats_every_;
                                                    return false;
                                                },
                                                [&](const RunningEvent& e) {
                                                    local_.port = e.local_port;
                                                    return false;
                                                },
                                                [&](const HelloEvent&) {
                                                    if (!out_.json())
                                                        if (const auto say = hellos_.hello(seconds_since_start());
                                                            say != HelloWatch::Say::nothing)
                                                            out_.human(human_hello(say, hellos_.silence_sec()));
                                                    return false;
                                                },
                                                [&](const ErrorEvent& e) {
                                                    out_.error(e);
                                                    failed_ = true;
                                                    return false;
                                                },
                                                [](const StoppedEvent&) { return true; },
                                                [](const PeerOpenedEvent&) { return false; },
                                                [](const PeerClosedEvent&) { return false; },
                                                [](const PeerFiguresEvent&) { return false; },
                                                [&](const WarningEvent& e) {
                                                    // The local server's keep their lines of old.
                                                    if (e.trouble == Trouble::local_server)
                                                        out_.local_service(!e.holds, local_);
                                                    return false;
                                                },
                                                [](const RelayMovedEvent&) { return false; },
                                            },
                                            *event);
            if (stopped)
                return true;
        }
        return false;
    }

    // While the tunnel runs (the run itself warns of the local server's
    // refusals): a full session table, the relay's silence and, with
    // --stats, the figures when they are due.
    void watch_running_tunnel()
    {
        const double now = seconds_since_start();
        const TrafficFigures figures = runner_.figures();
        if (const auto eviction = evictions_.update(figures, now))
            out_.eviction(*eviction);
        if (figures.io_uring_refused != 0 && !fallback_said_) {
            fallback_said_ = true;
            out_.fallback(figures.io_uring_refused);
        }
        if (!out_.json())
            if (const auto say = hellos_.tick(now); say != HelloWatch::Say::nothing)
                out_.human(human_hello(say, hellos_.silence_sec()));
        if (options_.stats_seconds && Clock::now() >= next_figures_) {
            out_.figures(figures);
            next_figures_ = std::max(next_figures_ + stats_every_, Clock::now());
        }
    }

    // A request in flight holds the worker past the stop's limit; the
    // process does not wait for it to run into its time-outs. (A worker that
    // has ended is joined by the check; its `stopped` is drained next turn.)
    void abandon_overdue_stop()
    {
        if (stop_requested_ && Clock::now() >= stop_deadline_ && !runner_.wait_for_worker(0.0)) {
            out_.human("a request in flight is abandoned");
            wait_for_outputs(LAST_LINES_WAIT);
            end_process_now(exit_status());
        }
    }

    // A signal, or standard output gone (a closed pipe: `| head -1`; nobody
    // reads what the run would print), stops the run; a reload request reads
    // the list files again; a figures request prints them at once.
    void wait_for_turn_or_signal()
    {
        // One turn, or less when a request comes.
        const Request request = wait_for_request(TURN);
        if (request == Request::reload)
            reload_lists();
        if (request == Request::figures)
            out_.figures(runner_.figures());
        const bool signalled = request == Request::stop;
        if ((signalled || standard_output().gone()) && !stop_requested_) {
            stop_requested_ = true;
            reports_.stopping();
            stop_deadline_ = Clock::now() + STOP_LIMIT;
            runner_.stop();
        }
    }

    // The list files read again. Lists that cannot be had keep those in
    // force; new ones reach the run's data path, which closes the sessions
    // they refuse.
    void reload_lists()
    {
        auto files = read_list_files(options_.allow_files, options_.deny_files);
        if (const auto* error = std::get_if<UsageError>(&files)) {
            put(stderr, lists_kept_line(*error));
            return;
        }
        lists_.from_files = std::move(std::get<PeerLists>(files));
        const PeerLists lists = lists_.both();
        runner_.update_peer_lists(lists);
        out_.lists_reloaded(lists);
    }

    // After `stopped`: the whole run's figures once more, the worker joined
    // (or abandoned), and the exit status.
    int finish()
    {
        if (options_.stats_seconds)
            out_.figures(runner_.figures());
        if (!runner_.wait_for_worker(JOIN_WAIT_SEC)) {
            wait_for_outputs(LAST_LINES_WAIT);
            end_process_now(exit_status());
        }
        if (!failed_ && !stop_requested_) {
            put(stderr, "quillmere-tunnel: the tunnel ended by itself");
            return EXIT_FAILED;
        }
        return exit_status();
    }

    const Options& options_;
    const Printer out_;
    ListsInForce& lists_;
    ServiceReports& reports_;
    const RunSettings settings_;
    LocalService local_;
    HelloWatch hellos_;
    EvictionWatch evictions_;
    StatusQueuePtr queue_ = std::make_shared<StatusQueue>();
    TunnelRunner runner_;
    const Clock::duration stats_every_;

    bool running_ = false;  // from "Running" to "Stopping..."
    bool reached_running_ = false;
    bool fallback_said_ = false;  // once per process: the runs share one machine
    bool failed_ = false;
    bool stop_requested_ = false;
    Clock::time_point stop_deadline_;
    Clock::time_point next_figures_;
};

// Runs the tunnel; with --retry, a run that failed without a stop is
// followed by the schedule's wait and a new run, which reads the
// configuration (all but the idle limit) and looks up the relay again.
int run_with_retries(const Options& options, const std::string& token, const Endpoints& endpoints,
                     const SessionIdleSetting& session_idle, ListsInForce& lists, const RunTiming& timing,
                     ServiceReports& reports)
{
    RetrySchedule schedule;
    for (;;) {
        CommandRun run(options, token, endpoints, session_idle, lists, timing, reports);
        const int status = run.run();
        if (!options.retry || status != EXIT_FAILED || run.stop_requested())
            return status;
        const auto retry = schedule.after_failure(run.reached_running());
        run.printer().retry(retry);
        reports.retry_wait(retry.delay_sec);
        // The retry's delay; a stop request ends it.
        if (reports.wait_for_stop(std::chrono::seconds(retry.delay_sec))) {
            reports.stopping();
            return EXIT_STOPPED;
        }
    }
}

}  // namespace

int run_program(const std::vector<std::string>& args, const Endpoints& endpoints, const RunTiming& timing)
{
    // A write to a closed pipe fails with EPIPE instead of ending the process.
    ignore_broken_pipe();
    // However the program ends, its lines get a bounded time to go out.
    const struct OutputsAtEnd {
        ~OutputsAtEnd() { wait_for_outputs(); }
    } outputs_at_end;
    // Read once, when the program starts; every run keeps to it.
    const SessionIdleSetting session_idle = session_idle_from_environment();

    const auto parsed = parse_command_line(args, CommandEnv{env_value("QM_TOKEN")});
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        put(stderr, program_message(error->message));
        put(stderr, "Try 'quillmere-tunnel --help'.");
        return EXIT_USAGE;
    }
    const Options& options = std::get<Options>(parsed);
    set_json_lines(options.json);
    if (options.action == Options::Action::help) {
        std::fputs(help_text().c_str(), stdout);
        return EXIT_SUCCESS;
    }
    if (options.action == Options::Action::version) {
        put(stdout, "quillmere-tunnel " QM_VERSION);
        return EXIT_SUCCESS;
    }
    if (options.action == Options::Action::install_service)
        return install_service();
    if (options.action == Options::Action::uninstall_service)
        return uninstall_service();
    if (options.action == Options::Action::service)
        return run_service(
            [&](const std::vector<std::string>& service_args) { return run_program(service_args, endpoints, timing); });

    // Every setting a run reads, checked before any request: one the run
    // cannot use is a usage error, which neither --retry nor the unit tries
    // again. Each is named; the runs read the same environment afterwards.
    if (const auto problems =
            setting_problems(run_settings_from_environment(endpoints.service_host), session_idle, service_url_parses);
        !problems.empty()) {
        for (const std::string& problem : problems)
            put(stderr, program_message(problem));
        return EXIT_USAGE;
    }
    // The lists: a malformed entry or a file that cannot be read is a usage
    // error, before any request.
    ListsInForce lists;
    try {
        lists.from_variables = peer_lists_from(env_value("QM_ALLOW"), env_value("QM_DENY"));
    } catch (const ConfigError& e) {
        put(stderr, program_message(e.what()));
        return EXIT_USAGE;
    }
    auto files = read_list_files(options.allow_files, options.deny_files);
    if (const auto* error = std::get_if<UsageError>(&files)) {
        put(stderr, program_message(error->message));
        return EXIT_USAGE;
    }
    lists.from_files = std::move(std::get<PeerLists>(files));

    if (const auto warning = token_file_warning(options.token, env_value("CREDENTIALS_DIRECTORY")))
        put(stderr, program_message(*warning));
    // SIGINT and SIGTERM keep their default action while the token is read:
    // a terminal or a pipe may keep the read waiting.
    const auto token = load_token(options.token, stdin);
    if (const auto* error = std::get_if<UsageError>(&token)) {
        put(stderr, program_message(error->message));
        return EXIT_USAGE;
    }
    take_stop_requests();
    // With list files, SIGHUP reads them again instead of stopping the run.
    if (!options.allow_files.empty() || !options.deny_files.empty())
        take_reload_requests();
    // The status endpoint and the service manager's notifications.
    auto reports = ServiceReports::start(options.status_listen);
    if (const auto* error = std::get_if<std::string>(&reports)) {
        put(stderr, program_message(*error));
        return EXIT_FAILED;
    }
    ServiceReports& report = *std::get<std::unique_ptr<ServiceReports>>(reports);
    if (const auto line = report.listening_line(options.json))
        put(stdout, *line);
    const int status =
        run_with_retries(options, std::get<std::string>(token), endpoints, session_idle, lists, timing, report);
    if (!report.close(STATUS_CLOSE_WAIT_SEC)) {
        wait_for_outputs(LAST_LINES_WAIT);
        end_process_now(status);
    }
    return status;
}

}  // namespace qm::cli
