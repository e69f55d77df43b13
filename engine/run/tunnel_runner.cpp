#include "engine/run/tunnel_runner.hpp"

#include "engine/run/engine_texts.hpp"
#include "engine/task/loop_handle.hpp"
#include "engine/task/lookup_threads.hpp"
#include "engine/task/stop_flag.hpp"
#include "engine/task/task.hpp"
#include "engine/run/tunnel_run.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qm {

namespace {

// Once the run's task has ended, the tasks it cancelled finish within a few
// loop turns; this bound only guards against one that never does.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(30);
// How long the close of the loop waits for a renewal request in flight.
constexpr double RENEWAL_WAIT_SEC = 300.0;

std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};  // becomes "Unknown error"
    }
}

}  // namespace

// The runner's state, shared by the UI thread and the worker thread; the
// worker holds a reference, so a run outlives the TunnelRunner object.
struct TunnelRunner::Shared {
    Shared(StatusQueuePtr queue, SessionIdleSetting idle, Endpoints ends, RunTiming run_timing)
        : status_q(std::move(queue)),
          endpoints(std::move(ends)),
          timing(std::move(run_timing)),
          session_idle(std::move(idle))
    {
    }

    ~Shared()
    {
        // The worker's own reference is the last one when the runner went
        // away first; the thread then lets go of itself. Otherwise the worker
        // has already left its body and the join returns at once.
        if (_thread.joinable()) {
            if (_thread.get_id() == std::this_thread::get_id())
                _thread.detach();
            else
                _thread.join();
        }
    }

    void _push(StatusEvent event)
    {
        try {
            status_q->push(std::move(event));
        } catch (...) {
            // Out of memory: nothing sensible is left to report with.
        }
    }

    // Loop thread only.
    void _cancel_main_task()
    {
        if (_main_task.valid() && !_main_task.done())
            _main_task.cancel();
    }

    void _thread_main(const std::string& token);
    // The worker's steps: the run on a loop of its own, which gives the run's
    // error (if any); the host the run takes; the close of the loop, true
    // when nothing is left running inside the loop or the renewal pool.
    std::exception_ptr run_on_own_loop(const std::string& token);
    RunHost run_host(const std::shared_ptr<LoopHandle>& handle);
    // Grows `beats` each time `timer` expires, every HEARTBEAT_PERIOD, while
    // `beating` holds and the timer is not cancelled.
    void beat_on(asio::steady_timer& timer, const bool& beating);
    bool close_loop(asio::io_context& loop, TunnelRun& run, LoopHandle& handle);
    void worker_finished();

    const StatusQueuePtr status_q;
    const Endpoints endpoints;
    const RunTiming timing;
    const SessionIdleSetting session_idle;
    const std::shared_ptr<StopFlag> _stop_evt = std::make_shared<StopFlag>();
    // Written by start() before the worker exists, read by the worker.
    bool _auto_renew = false;
    RunSettings settings;

    // The traffic counters of the current or last run: replaced by start(),
    // read by figures() on any thread.
    mutable std::mutex counters_mutex;
    std::shared_ptr<TrafficCounters> counters = std::make_shared<TrafficCounters>();

    // The loop of the current or last run; the run records it (worker
    // thread), stop() reads it (UI thread).
    std::mutex loop_mutex;
    std::shared_ptr<LoopHandle> _loop;
    // Lists given since start() while the run had not recorded its loop yet
    // (under loop_mutex): the run takes them up when it records it.
    std::optional<PeerLists> early_lists;

    // The run's task: written by the worker before its loop runs, read only
    // by _cancel_main_task on that loop.
    Task _main_task;
    // The run on the loop, while the loop may run its handlers; read only
    // on that loop (the worker's thread).
    TunnelRun* _run_on_loop = nullptr;

    // Grown by the run's loop every HEARTBEAT_PERIOD; read on any thread.
    std::atomic<std::uint64_t> beats{0};

    // The worker thread of the current or last run and whether it is still
    // in its body. `worker_alive` turns false only after `stopped` went out.
    mutable std::mutex worker_mutex;
    std::condition_variable worker_done;
    std::thread _thread;
    bool worker_alive = false;
};

void TunnelRunner::Shared::_thread_main(const std::string& token)
{
    std::exception_ptr failure;
    try {
        failure = run_on_own_loop(token);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure)
        _push(ErrorEvent{describe(failure)});
    _push(StoppedEvent{});
    worker_finished();
}

std::exception_ptr TunnelRunner::Shared::run_on_own_loop(const std::string& token)
{
    auto loop = std::make_unique<asio::io_context>(1);
    // A timer makes the loop set up its reactor (epoll, eventfd, timerfd)
    // now: a loop that cannot be made whole fails the run before any
    // request, not later at the relay socket.
    { asio::steady_timer reactor_now(*loop); }
    auto handle = std::make_shared<LoopHandle>(*loop);
    // A handler that throws out of the loop leaves this function at once; the
    // handle is closed on that way out too, before the loop goes, so that a
    // stop() that comes later finds it closed.
    const LoopHandle::CloseOnExit close_handle(*handle);
    auto run = std::make_unique<TunnelRun>(loop->get_executor(), run_host(handle));

    _main_task = Task::spawn(loop->get_executor(), run->_run(token));
    _main_task.on_done([&loop] { loop->stop(); });
    _run_on_loop = run.get();
    bool beating = true;
    asio::steady_timer beat(*loop);
    beat_on(beat, beating);
    loop->run();
    // The beat ends with the run, so that the loop can drain: a wait that
    // already expired runs once more, and stops there.
    beating = false;
    beat.cancel();

    const bool closed = close_loop(*loop, *run, *handle);
    _run_on_loop = nullptr;
    std::exception_ptr failure;
    if (_main_task.end() == TaskEnd::error)
        failure = _main_task.error();

    if (closed) {
        // The run's sockets belong to the loop: they go first.
        run.reset();
        loop.reset();
    } else {
        // Something still runs inside the loop or the pool; destroying
        // them under it would be worse than keeping them.
        static_cast<void>(run.release());
        static_cast<void>(loop.release());
    }
    return failure;
}

void TunnelRunner::Shared::beat_on(asio::steady_timer& timer, const bool& beating)
{
    timer.expires_after(HEARTBEAT_PERIOD);
    timer.async_wait([this, &timer, &beating](const std::error_code& ec) {
        if (ec || !beating)
            return;
        beats.fetch_add(1, std::memory_order_relaxed);
        beat_on(timer, beating);
    });
}

RunHost TunnelRunner::Shared::run_host(const std::shared_ptr<LoopHandle>& handle)
{
    RunHost host;
    host.push = [this](StatusEvent event) { _push(std::move(event)); };
    host.stop = _stop_evt;
    host.auto_renew = _auto_renew;
    host.settings = settings;
    host.endpoints = endpoints;
    host.session_idle = session_idle;
    host.timing = timing;
    {
        std::lock_guard lock(counters_mutex);
        host.counters = counters;
    }
    host.record_loop = [this, handle] {
        std::lock_guard lock(loop_mutex);
        _loop = handle;
        if (early_lists && _run_on_loop)
            _run_on_loop->set_peer_filter(PeerFilter(*std::exchange(early_lists, std::nullopt)));
    };
    return host;
}

bool TunnelRunner::Shared::close_loop(asio::io_context& loop, TunnelRun& run, LoopHandle& handle)
{
    // Cancel whatever the run left alive and let it finish, so that no task
    // outlives the loop or the run's sockets.
    loop.restart();
    run.close();
    const auto deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
    while (!loop.stopped() && std::chrono::steady_clock::now() < deadline)
        loop.run_for(std::chrono::milliseconds(100));
    const bool drained = loop.stopped();
    handle.close();
    // A renewal request in flight returns before `stopped`.
    const bool renewals_done = run.finish_renewals(RENEWAL_WAIT_SEC);
    return drained && renewals_done;
}

void TunnelRunner::Shared::worker_finished()
{
    {
        std::lock_guard lock(worker_mutex);
        worker_alive = false;
    }
    worker_done.notify_all();
}

TunnelRunner::TunnelRunner(StatusQueuePtr status_q, SessionIdleSetting session_idle, Endpoints endpoints,
                           RunTiming timing)
    : shared_(std::make_shared<Shared>(std::move(status_q), std::move(session_idle), std::move(endpoints),
                                       std::move(timing)))
{
}

TunnelRunner::~TunnelRunner() = default;

bool TunnelRunner::is_running() const
{
    std::lock_guard lock(shared_->worker_mutex);
    return shared_->worker_alive;
}

bool TunnelRunner::start(const std::string& token, bool auto_renew, RunSettings settings)
{
    Shared& s = *shared_;
    std::lock_guard lock(s.worker_mutex);
    if (s.worker_alive)
        return false;
    // The last worker has pushed `stopped` and only leaves its body now.
    if (s._thread.joinable())
        s._thread.join();

    s._auto_renew = auto_renew;
    s.settings = std::move(settings);
    {
        std::lock_guard loop_lock(s.loop_mutex);
        s.early_lists.reset();
    }
    s._stop_evt->clear();
    {
        std::lock_guard counters_lock(s.counters_mutex);
        s.counters = std::make_shared<TrafficCounters>();
    }
    s.worker_alive = true;
    try {
        s._thread = std::thread([shared = shared_, token] { shared->_thread_main(token); });
    } catch (const std::exception& e) {
        s.worker_alive = false;
        s._push(ErrorEvent{engine_text::could_not_start(e.what())});
        s._push(StoppedEvent{});
    }
    return true;
}

TrafficFigures TunnelRunner::figures() const
{
    std::shared_ptr<TrafficCounters> counters;
    {
        std::lock_guard lock(shared_->counters_mutex);
        counters = shared_->counters;
    }
    return counters->snapshot();
}

std::uint64_t TunnelRunner::heartbeat() const
{
    return shared_->beats.load(std::memory_order_relaxed);
}

void TunnelRunner::stop()
{
    Shared& s = *shared_;
    s._stop_evt->set();
    std::shared_ptr<LoopHandle> loop;
    {
        std::lock_guard lock(s.loop_mutex);
        loop = s._loop;
    }
    if (!loop || !loop->running())
        return;
    try {
        // The cancellation itself always happens on the loop's own thread.
        loop->post([shared = shared_] { shared->_cancel_main_task(); });
    } catch (...) {
        // A loop that cannot take the call has ended; the flag is enough.
    }
}

void TunnelRunner::update_peer_lists(const PeerLists& lists)
{
    Shared& s = *shared_;
    std::shared_ptr<LoopHandle> loop;
    {
        std::lock_guard lock(s.loop_mutex);
        loop = s._loop;
        if (!loop || !loop->running()) {
            // A run starting: it takes the lists up with its loop.
            s.early_lists = lists;
            return;
        }
    }
    try {
        // The filter is built here, off the loop; the loop only swaps it in.
        loop->post([shared = shared_, filter = PeerFilter(lists)]() mutable {
            if (shared->_run_on_loop)
                shared->_run_on_loop->set_peer_filter(std::move(filter));
        });
    } catch (...) {
        // A loop that cannot take the call has ended, and its lists with it.
    }
}

const StatusQueuePtr& TunnelRunner::status_q() const
{
    return shared_->status_q;
}

bool TunnelRunner::wait_for_worker(double seconds) const
{
    Shared& s = *shared_;
    const auto limit = std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 1e6) : 0.0);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::unique_lock lock(s.worker_mutex);
        if (!s.worker_done.wait_until(lock, deadline, [&s] { return !s.worker_alive; }))
            return false;
        // Past `stopped`: the thread only leaves its body, so it is joined
        // here and nothing of the run outlives this call.
        if (s._thread.joinable())
            s._thread.join();
    }
    // A run's name lookups do not hold up its end, but they must not run on
    // past the program's: the rest of the time goes to them.
    const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now());
    return join_lookup_threads(std::max(0.0, left.count()));
}

}  // namespace qm
