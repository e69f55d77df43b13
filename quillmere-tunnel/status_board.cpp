/*
 * Keeps the tunnel's latest state under one mutex and renders it as Prometheus text, a health
 * answer and a JSON list of peers. The command's loop writes through run_started(), event(),
 * figures() and retry_wait(); the endpoint's threads read through metrics(), health() and
 * peers_json(). Phase, warnings and peers follow the events, while the counters grow by the
 * difference between the run's figures and applied_, the part already counted. run_started() has
 * to come before a new run's first figures, since it sets applied_ back to zero. The metric series
 * outlive a run, so gauges that describe one are reset explicitly.
 */
#include "quillmere-tunnel/status_board.hpp"

#include "engine/task/overloaded.hpp"
#include "quillmere-tunnel/event_lines.hpp"
#include "quillmere-tunnel/visible_text.hpp"

#include <nlohmann/json.hpp>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <utility>

namespace qm::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Each trouble listed here has a series at 0 from the start and is set back to 0 on StoppedEvent.
// One left out would first appear with its WarningEvent, and its gauge could stay at 1 after the
// run had stopped.
constexpr std::array ALL_TROUBLES{Trouble::local_server, Trouble::renewal, Trouble::local_host, Trouble::relay,
                                  Trouble::long_token};
constexpr std::array ALL_BACKENDS{DataPathBackend::epoll, DataPathBackend::io_uring};

// "10:41:07", the local time as the peer events give it.
std::string clock_now()
{
    const std::string stamp = stamp_now().human;  // "2026-12-15 10:41:07"
    return stamp.size() > 11 ? stamp.substr(11) : stamp;
}

prometheus::Family<prometheus::Counter>& counters(prometheus::Registry& registry, const std::string& name,
                                                  const std::string& help)
{
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Gauge>& gauges(prometheus::Registry& registry, const std::string& name,
                                              const std::string& help)
{
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

// Counts on by what a figure grew since it was last counted.
void count_on(prometheus::Counter& counter, std::uint64_t now, std::uint64_t counted)
{
    // The test keeps the unsigned difference from wrapping: with 100 counted, a figure of 130 adds
    // 30, while 90 adds nothing instead of a huge number.
    if (now > counted)
        counter.Increment(static_cast<double>(now - counted));
}

}  // namespace

// The figures as Prometheus metrics, for the life of the process: the
// counters add up every run's traffic, the gauges say how things stand now.
struct StatusBoard::Metrics {
    Metrics()
        : registry(std::make_shared<prometheus::Registry>()),
          state(gauges(*registry, "quillmere_tunnel_state",
                       "The tunnel's state: 1 for the one it is in, 0 for the others")),
          datagrams(counters(*registry, "quillmere_tunnel_datagrams_total",
                             "Datagrams carried: to_local from remote peers to the local server, "
                             "to_relay from the local server to remote peers")),
          bytes(counters(*registry, "quillmere_tunnel_bytes_total", "Payload bytes carried, each way as datagrams")),
          dropped(counters(*registry, "quillmere_tunnel_dropped_total", "Datagrams dropped, by reason")),
          local_refused(counters(*registry, "quillmere_tunnel_local_refused_total",
                                 "Datagrams the local server refused (port unreachable)")
                            .Add({})),
          sessions_open(
              gauges(*registry, "quillmere_tunnel_sessions_open", "Remote peers with an open session").Add({})),
          sessions_opened(counters(*registry, "quillmere_tunnel_sessions_opened_total", "Sessions opened").Add({})),
          sessions_evicted(counters(*registry, "quillmere_tunnel_sessions_evicted_total",
                                    "Sessions closed to make room while the session table was full")
                               .Add({})),
          renewals(counters(*registry, "quillmere_tunnel_renewals_total",
                            "Renewal requests: done when the service took them, failed otherwise")),
          local_answering(gauges(*registry, "quillmere_tunnel_local_server_answering",
                                 "1 while the local server takes the datagrams handed to it, 0 while it refuses them")
                              .Add({})),
          backend(gauges(*registry, "quillmere_tunnel_backend",
                         "The data path's backend: 1 for the one in use, 0 for the others")),
          warnings(gauges(*registry, "quillmere_tunnel_warning", "1 while a trouble holds, 0 otherwise")),
          hello_family(gauges(*registry, "quillmere_tunnel_seconds_since_hello",
                              "Seconds since the last HELLO went to the relay (absent before the first)")),
          to_local_datagrams(datagrams.Add({{"direction", "to_local"}})),
          to_relay_datagrams(datagrams.Add({{"direction", "to_relay"}})),
          to_local_bytes(bytes.Add({{"direction", "to_local"}})),
          to_relay_bytes(bytes.Add({{"direction", "to_relay"}})),
          no_session(dropped.Add({{"reason", "no_session"}})),
          send_failed(dropped.Add({{"reason", "send_failed"}})),
          malformed(dropped.Add({{"reason", "malformed"}})),
          foreign(dropped.Add({{"reason", "foreign"}})),
          denied(dropped.Add({{"reason", "denied"}})),
          long_token(dropped.Add({{"reason", "long_token"}})),
          renewals_done(renewals.Add({{"result", "done"}})),
          renewals_failed(renewals.Add({{"result", "failed"}}))
    {
        for (const Trouble trouble : ALL_TROUBLES)
            warnings.Add({{"trouble", std::string(trouble_name(trouble))}});
        for (const DataPathBackend b : ALL_BACKENDS)
            backend.Add({{"backend", std::string(backend_name(b))}});
        // A gauge begins at 0, which here would read as a local server refusing datagrams before
        // any had been sent.
        local_answering.Set(1);
    }

    // Members are initialised in the order they are declared, whatever the constructor's list
    // says. The registry has to stay first, and each family before the counters and gauges taken
    // from it, or a reference would be used before it is bound. The registry owns the families, so
    // the references last as long as it does.
    std::shared_ptr<prometheus::Registry> registry;
    prometheus::Family<prometheus::Gauge>& state;
    prometheus::Family<prometheus::Counter>& datagrams;
    prometheus::Family<prometheus::Counter>& bytes;
    prometheus::Family<prometheus::Counter>& dropped;
    prometheus::Counter& local_refused;
    prometheus::Gauge& sessions_open;
    prometheus::Counter& sessions_opened;
    prometheus::Counter& sessions_evicted;
    prometheus::Family<prometheus::Counter>& renewals;
    prometheus::Gauge& local_answering;
    prometheus::Family<prometheus::Gauge>& backend;
    prometheus::Family<prometheus::Gauge>& warnings;
    prometheus::Family<prometheus::Gauge>& hello_family;
    prometheus::Counter& to_local_datagrams;
    prometheus::Counter& to_relay_datagrams;
    prometheus::Counter& to_local_bytes;
    prometheus::Counter& to_relay_bytes;
    prometheus::Counter& no_session;
    prometheus::Counter& send_failed;
    prometheus::Counter& malformed;
    prometheus::Counter& foreign;
    prometheus::Counter& denied;
    prometheus::Counter& long_token;
    prometheus::Counter& renewals_done;
    prometheus::Counter& renewals_failed;
    prometheus::Gauge* since_hello = nullptr;  // from the first HELLO on
};

namespace {

// The order must match StatusBoard::Phase, because set_phase() compares the index here with the
// phase's number: Phase::running is 2, and so is the index of "running". A new phase needs the
// same place in both.
constexpr std::array PHASE_NAMES{"starting", "fetching", "running", "stopping", "stopped", "retry_wait"};

}  // namespace

StatusBoard::StatusBoard() : metrics_(std::make_unique<Metrics>())
{
    for (const char* name : PHASE_NAMES)
        metrics_->state.Add({{"state", name}});
    set_phase(Phase::starting);
}

// Metrics is only declared in the header, and unique_ptr needs the complete type to delete it, so
// the destructor has to be defined after the struct.
StatusBoard::~StatusBoard() = default;

void StatusBoard::set_phase(Phase phase)
{
    phase_ = phase;
    // Add() with labels that exist already returns the same gauge, not a second one, so each call
    // leaves exactly one state at 1.
    for (std::size_t i = 0; i < PHASE_NAMES.size(); ++i)
        metrics_->state.Add({{"state", PHASE_NAMES[i]}}).Set(i == static_cast<std::size_t>(phase) ? 1 : 0);
}

void StatusBoard::run_started()
{
    std::lock_guard lock(mutex_);
    // If the last run ended at 100 datagrams and the new one reports 30, counting from zero brings
    // the total to 130; compared with the old 100, those 30 would be lost.
    applied_ = {};
    set_phase(Phase::starting);
}

void StatusBoard::event(const StatusEvent& event)
{
    std::lock_guard lock(mutex_);
    std::visit(overloaded{
                   [&](const StageEvent& e) {
                       set_phase(e.stage == Stage::fetching  ? Phase::fetching
                                 : e.stage == Stage::running ? Phase::running
                                                             : Phase::stopping);
                       // Otherwise an error from an earlier run would still be given as the reason
                       // when this run stops without one of its own.
                       if (e.stage == Stage::running)
                           last_error_.clear();
                   },
                   [](const RunningEvent&) {},
                   [&](const HelloEvent&) {
                       last_hello_ = Clock::now();
                       // The series is made with the first HELLO and then stays, through later
                       // runs too; metrics() works out its value at each request.
                       if (!metrics_->since_hello)
                           metrics_->since_hello = &metrics_->hello_family.Add({});
                   },
                   [&](const ErrorEvent& e) { last_error_ = e.message; },
                   [&](const StoppedEvent&) {
                       set_phase(Phase::stopped);
                       // Peers and warnings end with their run. Emptying warnings_ does not touch
                       // the gauges, so they are set to 0 as well, or metrics() would go on
                       // showing troubles of a run that is over.
                       peers_.clear();
                       warnings_.clear();
                       for (const Trouble trouble : ALL_TROUBLES)
                           metrics_->warnings.Add({{"trouble", std::string(trouble_name(trouble))}}).Set(0);
                       metrics_->local_answering.Set(1);
                   },
                   [&](const PeerOpenedEvent& e) {
                       // A peer that opens again gets a fresh entry with its traffic at zero;
                       // until its first figures arrive, it counts as last active when it opened.
                       peers_[e.remote] = Peer{e.seen_as, {}, clock_now()};
                   },
                   [&](const PeerClosedEvent& e) { peers_.erase(e.remote); },
                   [&](const PeerFiguresEvent& e) {
                       // A row for a peer that is not open is skipped. Writing through peers_[...]
                       // would instead bring a closed peer back, perhaps with no further close
                       // event to remove it.
                       for (const auto& row : e.rows)
                           if (const auto peer = peers_.find(row.remote); peer != peers_.end()) {
                               peer->second.traffic = row.traffic;
                               peer->second.last_active = row.last_active;
                           }
                   },
                   [&](const WarningEvent& e) { warning(e); },
                   // The relay's address is in no answer.
                   [](const RelayMovedEvent&) {},
               },
               event);
}

// Runs under the lock that event() holds; std::mutex is not recursive, so this must not lock
// again. The map is keyed by trouble, so a repeated warning replaces the earlier one.
void StatusBoard::warning(const WarningEvent& warning)
{
    if (warning.holds)
        warnings_[warning.trouble] = warning;
    else
        warnings_.erase(warning.trouble);
    metrics_->warnings.Add({{"trouble", std::string(trouble_name(warning.trouble))}}).Set(warning.holds ? 1 : 0);
    if (warning.trouble == Trouble::local_server)
        metrics_->local_answering.Set(warning.holds ? 0 : 1);
}

void StatusBoard::figures(const TrafficFigures& f)
{
    std::lock_guard lock(mutex_);
    Metrics& m = *metrics_;
    // This refers to applied_ itself, so applied_ may take the new figures only after the last
    // count_on(); any earlier, the differences left to count would be zero.
    const TrafficFigures& was = applied_;
    count_on(m.to_local_datagrams, f.to_local_datagrams, was.to_local_datagrams);
    count_on(m.to_relay_datagrams, f.to_relay_datagrams, was.to_relay_datagrams);
    count_on(m.to_local_bytes, f.to_local_bytes, was.to_local_bytes);
    count_on(m.to_relay_bytes, f.to_relay_bytes, was.to_relay_bytes);
    count_on(m.no_session, f.dropped_no_session, was.dropped_no_session);
    count_on(m.send_failed, f.dropped_send_failed, was.dropped_send_failed);
    count_on(m.malformed, f.dropped_malformed, was.dropped_malformed);
    count_on(m.foreign, f.dropped_foreign, was.dropped_foreign);
    count_on(m.denied, f.dropped_denied, was.dropped_denied);
    count_on(m.long_token, f.dropped_long_token, was.dropped_long_token);
    count_on(m.local_refused, f.local_refused, was.local_refused);
    count_on(m.sessions_opened, f.sessions_opened, was.sessions_opened);
    count_on(m.sessions_evicted, f.sessions_evicted, was.sessions_evicted);
    count_on(m.renewals_done, f.renewals_done, was.renewals_done);
    count_on(m.renewals_failed, f.renewals_failed, was.renewals_failed);
    applied_ = f;

    const bool running = phase_ == Phase::running;
    // Outside the running phase no session counts as open, whatever the figures still say.
    m.sessions_open.Set(running ? static_cast<double>(f.peers_open) : 0);
    if (f.backend)
        for (const DataPathBackend b : ALL_BACKENDS)
            m.backend.Add({{"backend", std::string(backend_name(b))}}).Set(b == *f.backend ? 1 : 0);
}

void StatusBoard::retry_wait(int delay_sec)
{
    std::lock_guard lock(mutex_);
    retry_delay_sec_ = delay_sec;
    set_phase(Phase::retry_wait);
}

std::string StatusBoard::metrics() const
{
    std::lock_guard lock(mutex_);
    // The age is worked out on request, so it keeps growing between HELLOs: one sent 12 s ago
    // gives 12, even if the loop has reported nothing since.
    if (metrics_->since_hello && last_hello_)
        metrics_->since_hello->Set(std::chrono::duration<double>(Clock::now() - *last_hello_).count());
    return prometheus::TextSerializer().Serialize(metrics_->registry->Collect());
}

StatusBoard::Answer StatusBoard::health() const
{
    std::lock_guard lock(mutex_);
    std::string reasons;
    const auto reason = [&reasons](const std::string& line) { reasons += line + "\n"; };
    const std::string error = last_error_.empty() ? std::string() : ": " + visible_text(last_error_);
    // Each phase except running adds a reason, so only a running tunnel can reach the 200 below.
    // The last error is added where a run has ended: a delay of 30 and the error "timed out" give
    // "waiting 30 s before trying again: timed out".
    switch (phase_) {
    case Phase::starting: reason("not running yet: starting"); break;
    case Phase::fetching: reason("not running yet: " + std::string(stage_text(Stage::fetching))); break;
    case Phase::running: break;
    case Phase::stopping: reason("stopping"); break;
    case Phase::stopped: reason("stopped" + error); break;
    case Phase::retry_wait:
        reason("waiting " + std::to_string(retry_delay_sec_) + " s before trying again" + error);
        break;
    }
    if (phase_ == Phase::running) {
        // A trouble that holds turns the answer of a running tunnel into 503, with one line for
        // each.
        for (const auto& [trouble, warning] : warnings_)
            reason(visible_text(warning.message) + (warning.since.empty() ? "" : " (since " + warning.since + ")"));
    }
    if (reasons.empty())
        return {200, "ok\n"};
    return {503, reasons};
}

std::string StatusBoard::peers_json() const
{
    std::lock_guard lock(mutex_);
    auto list = nlohmann::json::array();
    for (const auto& [remote, peer] : peers_)
        list.push_back({{"remote", remote},
                        {"seen_as", peer.seen_as},
                        {"to_local_datagrams", peer.traffic.to_local_datagrams},
                        {"to_local_bytes", peer.traffic.to_local_bytes},
                        {"to_relay_datagrams", peer.traffic.to_relay_datagrams},
                        {"to_relay_bytes", peer.traffic.to_relay_bytes},
                        {"last_active", peer.last_active}});
    // By default dump() throws on text that is not valid UTF-8; with replace, such bytes become
    // U+FFFD and the rest of the list is still delivered.
    return nlohmann::json{{"peers", std::move(list)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
}

}  // namespace qm::cli
