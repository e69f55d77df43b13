#pragma once

// The engine's one face toward the window: runs one tunnel at a time on a
// worker thread with an event loop of its own. start, stop and is_running are
// called on the UI thread and never block; every run ends with a `stopped`
// status event, preceded by one `error` event when it failed.
//
// The worker owns a share of the runner's state, so a run outlives the
// TunnelRunner object, and it never keeps the process alive. But a worker
// still inside a run while `main` returns would race the static destructors
// of the libraries it uses. So `main`, once the window is gone and while the
// runner still exists, ends like this:
//
//     runner.stop();
//     if (!runner.wait_for_worker(2.0))
//         std::quick_exit(code);  // no static destructors; nothing to flush
//     return code;
//
// A run stops within a few loop turns; the start-up's lookup and status
// request end within about a second of the stop; only a renewal in flight,
// or a lookup of the local host's name still waiting on the resolver, keeps
// it longer (up to their time-outs), and such a call is then abandoned.

#include "engine/run/endpoints.hpp"
#include "engine/run/run_timing.hpp"
#include "engine/run/status_events.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "settings/run_config.hpp"
#include "settings/run_settings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qm {

class TunnelRunner {
public:
    // The queue serves every run for the life of the program. `session_idle`
    // is QM_SESSION_IDLE_SEC as the program read it when it started; every
    // run keeps to it (or fails with its message). `endpoints` are the
    // service host and the DNS-over-HTTPS endpoint (tests hand in loopback
    // servers). `timing` is every run's clock, periods and local host lookup
    // (tests step or shorten them).
    TunnelRunner(StatusQueuePtr status_q, SessionIdleSetting session_idle, Endpoints endpoints = built_in_endpoints(),
                 RunTiming timing = {});
    ~TunnelRunner();  // never waits for a worker; see wait_for_worker()

    TunnelRunner(const TunnelRunner&) = delete;
    TunnelRunner& operator=(const TunnelRunner&) = delete;

    bool is_running() const;
    // Starts a run with the settings its starter read for it. While a run is
    // going, does nothing (its arguments are ignored) and gives false.
    bool start(const std::string& token, bool auto_renew, RunSettings settings);
    void stop();

    const StatusQueuePtr& status_q() const;

    // New allow and deny lists for the current run, from now on: posted onto
    // its loop, where the data path closes the sessions they refuse; a run
    // that has not reached its loop yet takes them up there. The next start()
    // brings lists of its own. Any thread; never waits for the loop.
    void update_peer_lists(const PeerLists& lists);

    // The traffic of the current run, or of the last one once it ended (all
    // zero before the first). Any thread; never waits for the run's loop.
    TrafficFigures figures() const;

    // The beat of the current run's loop: grows every HEARTBEAT_PERIOD while
    // the loop turns, from "Running" on (the start-up requests hold the loop
    // until they return), and stands still when the loop hangs. A watchdog
    // on any thread reads it, never waiting for the loop.
    static constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{250};
    std::uint64_t heartbeat() const;

    // For the program's end: waits up to `seconds` for a worker that was
    // asked to stop. True when no worker runs any more: it has pushed
    // `stopped` and its thread has been joined, and so has every thread a
    // run started for a name lookup.
    bool wait_for_worker(double seconds) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qm
