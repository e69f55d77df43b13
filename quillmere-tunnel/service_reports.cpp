/*
 * Turns the calls of the command's loop into updates of the status board and messages to the
 * service manager. start() makes the board and its server together or not at all, so the methods
 * test for them before use. event() records phase, address, warnings and last error, and turn()
 * joins them with the traffic figures into a status line sent at a limited rate. run_started() has
 * to come before a run's events, since it drops what the last run left. Nothing here takes a lock,
 * so the loop's methods belong to one thread.
 */
#include "quillmere-tunnel/service_reports.hpp"

#include "engine/task/overloaded.hpp"
#include "platform/stop_requests.hpp"
#include "quillmere-tunnel/event_lines.hpp"
#include "quillmere-tunnel/visible_text.hpp"

#include "quillmere-tunnel/status_board.hpp"
#include "quillmere-tunnel/status_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qm::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The status line changes with the figures at most this often (a phase or a
// warning changes it at once).
constexpr auto STATUS_EVERY = 5s;
// One turn of the wait before a retry.
constexpr auto WAIT_TURN = 250ms;

// Seconds on the steady clock, the same unit the constructor gives the watchdog interval in; only
// the difference between two readings means anything.
double seconds_now()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string figures_text(const TrafficFigures& f)
{
    return "peers " + std::to_string(f.peers_open) + " open; remote->local " + std::to_string(f.to_local_datagrams) +
           ", local->remote " + std::to_string(f.to_relay_datagrams) + " datagrams; dropped " +
           std::to_string(f.dropped()) + "; refused by local server " + std::to_string(f.local_refused);
}

}  // namespace

ServiceReports::ServiceReports(std::unique_ptr<ServiceManager> manager, std::shared_ptr<StatusBoard> board,
                               std::shared_ptr<StatusServer> server)
    : manager_(std::move(manager)), board_(std::move(board)), server_(std::move(server))
{
    if (const auto interval = manager_->watchdog_interval())
        pets_.emplace(std::chrono::duration<double>(*interval).count());
}

ServiceReports::~ServiceReports() = default;

std::variant<std::unique_ptr<ServiceReports>, std::string>
ServiceReports::start(const std::optional<ListenAddress>& status_listen)
{
    std::shared_ptr<StatusBoard> board;
    std::shared_ptr<StatusServer> server;
    if (status_listen) {
        board = std::make_shared<StatusBoard>();
        auto started = StatusServer::start(*status_listen, board);
        // A failure returns before from_environment() is called: on Windows that call can already
        // report the service as running, which a failed start must not do.
        if (auto* error = std::get_if<std::string>(&started))
            return std::move(*error);
        server = std::move(std::get<std::unique_ptr<StatusServer>>(started));
    }
    return std::unique_ptr<ServiceReports>(
        new ServiceReports(ServiceManager::from_environment(), std::move(board), std::move(server)));
}

std::optional<std::string> ServiceReports::listening_line(bool json) const
{
    if (!server_)
        return std::nullopt;
    const ListenAddress& at = server_->address();
    const Stamp stamp = stamp_now();
    if (json)
        return nlohmann::json{{"time", stamp.json}, {"event", "status_listen"}, {"host", at.host}, {"port", at.port}}
            .dump();
    return stamp.human + " status requests at http://" + at.text() + "/ (/metrics, /healthz, /peers)";
}

void ServiceReports::run_started()
{
    if (board_)
        board_->run_started();
    if (pets_)
        pets_->run_started();
    // ready_said_ and last_status_ are kept, because they record what the manager has heard from
    // the process, not from one run.
    running_ = false;
    warnings_.clear();
    last_error_.clear();
    public_address_.clear();
}

void ServiceReports::event(const StatusEvent& event)
{
    if (board_)
        board_->event(event);
    std::visit(overloaded{
                   [&](const StageEvent& e) {
                       running_ = e.stage == Stage::running;
                       phase_text_ = std::string(stage_text(e.stage));
                       // The address is there only if a RunningEvent came earlier in the same run.
                       if (running_ && !public_address_.empty())
                           phase_text_ += ", public " + public_address_;
                       say_status(phase_text_, true);
                       // Ready once the tunnel runs, the first time; a retry
                       // that runs again changes nothing for the manager.
                       if (running_ && !ready_said_) {
                           ready_said_ = true;
                           manager_->ready();
                       }
                   },
                   [&](const RunningEvent& e) {
                       public_address_ = visible_text(e.public_host) + ":" + std::to_string(e.tunnel_port);
                   },
                   [&](const WarningEvent& e) {
                       if (e.holds)
                           warnings_[e.trouble] = visible_text(e.message);
                       else
                           warnings_.erase(e.trouble);
                       next_status_ = {};  // said with the next figures, at once
                   },
                   [&](const ErrorEvent& e) { last_error_ = e.message; },
                   [](const auto&) {},
               },
               event);
}

void ServiceReports::turn(const TrafficFigures& figures, std::uint64_t beat, bool loop_must_beat)
{
    if (board_)
        board_->figures(figures);
    // Figures join the line only while running; in other phases the line sent by event() or
    // retry_wait() stays.
    if (running_ && manager_->present() && Clock::now() >= next_status_) {
        std::string line = phase_text_ + "; " + figures_text(figures);
        for (const auto& [trouble, message] : warnings_)
            line += "; " + message;
        say_status(line, false);
    }
    pet_if_due(beat, loop_must_beat);
}

void ServiceReports::retry_wait(int delay_sec)
{
    if (board_)
        board_->retry_wait(delay_sec);
    // Without this, turn() could replace the waiting line with figures.
    running_ = false;
    say_status("Waiting " + std::to_string(delay_sec) + " s before trying again" +
                   (last_error_.empty() ? "" : ": " + visible_text(last_error_)),
               true);
}

bool ServiceReports::wait_for_stop(std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        // Measured against a fixed end, so the turns add no drift: a limit of 1 s gives about four
        // turns of 250 ms, and a limit of zero returns false without looking for a stop request.
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero())
            return false;
        if (wait_for_stop_request(std::min<Clock::duration>(left, WAIT_TURN)))
            return true;
        // No run loop beats during this wait, so no growing heartbeat is demanded.
        pet_if_due(0, false);
    }
}

void ServiceReports::stopping()
{
    if (stopping_said_)
        return;
    stopping_said_ = true;
    manager_->stopping();
}

bool ServiceReports::close(double seconds)
{
    // Said first, so that the manager knows of the stop while the endpoint is still closing.
    stopping();
    if (server_)
        return server_->close(seconds);
    return true;
}

void ServiceReports::pet_if_due(std::uint64_t beat, bool loop_must_beat)
{
    if (pets_ && pets_->due(seconds_now(), beat, loop_must_beat))
        manager_->alive();
}

void ServiceReports::say_status(const std::string& line, bool now)
{
    if (!manager_->present())
        return;
    // An unchanged line leaves next_status_ alone, so the first line that differs goes out in the
    // turn it appears. After a line is sent at second 10, figures wait until second 15, unless a
    // warning resets next_status_.
    if (!now && line == last_status_)
        return;
    last_status_ = line;
    next_status_ = Clock::now() + STATUS_EVERY;
    manager_->status(line);
}

}  // namespace qm::cli
