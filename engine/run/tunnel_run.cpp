#include "engine/run/tunnel_run.hpp"

#include "engine/run/engine_texts.hpp"
#include "engine/run/relay_follow.hpp"
#include "engine/run/run_warnings.hpp"
#include "engine/task/loop_waits.hpp"
#include "platform/socket_error.hpp"

#include "service/relay_lookup.hpp"
#include "service/service_api.hpp"
#include "service/transport_options.hpp"
#include "text/text.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace qm {

using asio::ip::udp;
using asio::experimental::as_tuple;
using asio::use_awaitable;

// The loop's worker pool for renewal requests: one thread, so the blocking
// request never stalls the relay. It knows how many requests are running so
// that the worker can wait for them with a bound, and after that wait it no
// longer reports back to the loop, which is then about to be destroyed.
class RenewPool {
public:
    RenewPool() : pool_(1) {}
    ~RenewPool() { pool_.join(); }

    RenewPool(const RenewPool&) = delete;
    RenewPool& operator=(const RenewPool&) = delete;

    // Runs `call` on the pool thread, then `done` there too unless the pool
    // was finished meanwhile. `done` runs under the pool's lock, so finish()
    // cannot return while it runs.
    void submit(std::function<void()> call, std::function<void()> done)
    {
        {
            std::lock_guard lock(mutex_);
            ++in_flight_;
        }
        asio::post(pool_, [this, call = std::move(call), done = std::move(done)] {
            call();
            std::lock_guard lock(mutex_);
            --in_flight_;
            if (!closed_)
                done();
            idle_.notify_all();
        });
    }

    // True when every request returned within `seconds` and the pool thread
    // has been joined.
    bool finish(double seconds)
    {
        std::unique_lock lock(mutex_);
        const bool idle =
            idle_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return in_flight_ == 0; });
        closed_ = true;
        lock.unlock();
        if (idle)
            pool_.join();
        return idle;
    }

private:
    asio::thread_pool pool_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int in_flight_ = 0;
    bool closed_ = false;
};

namespace {

// One renewal request as the loop sees it: the timer never expires by itself;
// the pool's report that the request returned cancels it. The report holds
// only a weak reference, so a report that comes after the task gave up (or
// never runs at all) touches nothing.
struct RenewWait {
    explicit RenewWait(const asio::any_io_executor& executor) : timer(executor)
    {
        timer.expires_at(asio::steady_timer::time_point::max());
    }

    asio::steady_timer timer;
    bool returned = false;
    std::optional<std::string> failure;  // why the renewal failed
};

// The relay's address as the lookup gave it. The lookup returns the record's
// text as it is; a relay that is not an IPv4 address could never be reached,
// so the run stops here.
Ip4Bytes relay_ip_of(const std::string& relay_host)
{
    const auto relay_ip = _pack_ip4(relay_host);
    if (!relay_ip) {
        throw ConfigError(engine_text::relay_not_ipv4(decode_utf8_lossy(relay_host)));
    }
    return *relay_ip;
}

}  // namespace

TunnelRun::TunnelRun(asio::any_io_executor executor, RunHost host)
    : executor_(std::move(executor)), host_(std::move(host))
{
}

TunnelRun::~TunnelRun() = default;

TaskBody TunnelRun::_run(std::string token)
{
    // Let the runner know the loop, so that stop() can reach this run.
    if (host_.record_loop)
        host_.record_loop();
    // The idle limit was read when the program started; a value that is not
    // a number fails every run rather than running with another limit.
    if (!host_.session_idle.ok())
        throw ConfigError(host_.session_idle.error);

    const std::optional<TunnelPlace> place = find_tunnel(token);
    if (!place) {
        // A stop ended the start-up requests: the run ends as any stop ends
        // it, with "Stopping..." and no error.
        host_.push(StageEvent{Stage::stopping});
        co_return TaskEnd::normal;
    }
    udp::socket relay_sock = open_relay_socket();
    host_.push(RunningEvent{place->public_host, place->ports.port, place->ports.local_port, place->relay_host});
    start_tasks(*place, std::move(relay_sock), token);
    host_.push(StageEvent{Stage::running});

    const TaskEnd end = co_await wait_then_close();
    co_return end;
}

std::optional<TunnelPlace> TunnelRun::find_tunnel(const std::string& token)
{
    const auto& service_host = host_.endpoints.service_host;
    // The requests block the loop; nothing else exists on it yet. A stop
    // ends them (or keeps the next one from starting).
    TransportOptions startup_requests;
    startup_requests.should_abort = [stop = host_.stop] { return stop && stop->is_set(); };
    const RunSettings& settings = host_.settings;
    base_url_ = settings.base_url;
    try {
        TunnelPlace place;
        const RelayAnswer relay =
            look_up_relay(host_.endpoints.doh_url, service_host, RELAY_LOOKUP_TIMEOUT_SEC, startup_requests);
        place.relay_host = relay.address;
        place.relay_ttl = relay.ttl;
        place.relay_ip = relay_ip_of(place.relay_host);
        // A value the run cannot use fails it here (value() throws its
        // message), after the lookup and before "Fetching tunnel...".
        place.local_host = settings.local_host;
        place.hello_interval = settings.hello_interval.value();
        place.max_sessions = settings.max_sessions.value();
        place.data_path = settings.data_path.value();
        place.udp_offload = settings.udp_offload.value();
        place.peer_source = settings.peer_source.value();
        place.proxy_protocol = settings.proxy_protocol.value();
        place.peer_lists = settings.peer_lists.value();

        host_.push(StageEvent{Stage::fetching});
        place.ports = fetch_tunnel_info(base_url_, token, startup_requests);
        place.public_host = public_host_from(base_url_, service_host);
        return place;
    } catch (const RequestAborted&) {
        return std::nullopt;
    }
}

udp::socket TunnelRun::open_relay_socket()
{
    udp::socket relay_sock(executor_);
    std::error_code ec;
    relay_sock.open(udp::v4(), ec);
    if (!ec)
        relay_sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec)
        relay_sock.non_blocking(true, ec);
    if (ec)
        throw std::runtime_error(engine_text::relay_socket_failed(error_text(ec)));
    return relay_sock;
}

void TunnelRun::start_tasks(const TunnelPlace& place, udp::socket relay_sock, const std::string& token)
{
    token_ = token;
    DataPathConfig config;
    config.relay_addr =
        udp::endpoint(asio::ip::address_v4(place.relay_ip), static_cast<std::uint16_t>(place.ports.port));
    config.local_host = place.local_host;
    config.local_port = static_cast<std::uint16_t>(place.ports.local_port);
    config.token_b = token;  // already UTF-8
    config.hello_interval = place.hello_interval;
    config.session_idle_sec = host_.session_idle.seconds;
    config.max_sessions = place.max_sessions;
    // Automatic: epoll, which the benchmark shows faster than io_uring at 1
    // to 1,000 peers on today's kernels; io_uring only when forced.
    config.backend = place.data_path == DataPathChoice::io_uring ? DataPathBackend::io_uring : DataPathBackend::epoll;
    config.udp_offload = place.udp_offload == UdpOffloadChoice::automatic;
    config.per_ip_sources = place.peer_source == PeerSourceChoice::per_ip;
    config.proxy_header = place.proxy_protocol == ProxyProtocolChoice::v2;
    config.peer_filter = peer_filter_ ? *peer_filter_ : PeerFilter(place.peer_lists);
    config.stop = host_.stop;
    config.push = host_.push;
    config.counters = host_.counters;
    config.now = host_.timing.now;
    config.local_lookup_refresh = host_.timing.local_lookup_refresh;
    config.resolve_local = host_.timing.resolve_local;
    // The data path owns the relay socket from here on.
    path_ = DataPath::create(std::move(relay_sock), std::move(config));
    if (place.data_path == DataPathChoice::io_uring && path_->backend() != DataPathBackend::io_uring) {
        // Forced, so never quietly replaced.
        path_->close_all();
        throw ConfigError(engine_text::io_uring_unavailable(path_->backend_note()));
    }

    // The tasks start from the loop once the run waits, in the order they
    // are created here. Each is kept as soon as it exists, so that close()
    // reaches it even if creating the next one failed.
    waited_.reserve(8);
    try {
        path_->start_tasks(waited_);
    } catch (const std::system_error& e) {
        throw std::runtime_error(engine_text::local_socket_failed(error_text(e.code())));
    }
    // The relay is looked up again on its answer's TTL (relay_follow.hpp).
    waited_.push_back(
        Task::spawn(executor_, follow_relay(path_, {host_.endpoints, host_.stop, host_.push, place.relay_ttl,
                                                    host_.timing.relay_lookup_shortest, RELAY_LOOKUP_LONGEST_SEC})));
    waited_.push_back(Task::spawn(executor_, renew_loop()));
    waited_.push_back(
        Task::spawn(executor_, local_service_loop(address_text(place.local_host, place.ports.local_port))));
}

TaskBody TunnelRun::wait_then_close()
{
    // The first wait of the run.
    TaskEnd how = TaskEnd::normal;
    std::exception_ptr failure;
    try {
        const TaskEnd end = co_await wait_for_group(waited_);
        how = end;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && how == TaskEnd::cancelled)
        host_.push(StageEvent{Stage::stopping});

    // Clean-up; the cancelled tasks finish on the loop after the run.
    close();
    if (failure)
        std::rethrow_exception(failure);
    co_return TaskEnd::normal;
}

TaskBody TunnelRun::renew_loop()
{
    if (!host_.auto_renew)
        co_return TaskEnd::normal;
    // Until a renewal succeeds, the tunnel lives from the run's start.
    RenewalWarning warning(std::time(nullptr));
    for (;;) {
        if (host_.stop && host_.stop->is_set())
            co_return TaskEnd::cancelled;

        if (!renew_pool_)
            renew_pool_ = std::make_unique<RenewPool>();
        auto wait = std::make_shared<RenewWait>(executor_);
        // Written by the request on the pool thread, then read there by the
        // report, which carries a copy to the loop.
        auto failure = std::make_shared<std::optional<std::string>>();
        renew_pool_->submit(
            [base_url = base_url_, token = token_, failure, counters = host_.counters] {
                try {
                    renew_tunnel(base_url, token, RENEW_TIMEOUT_SEC);
                    if (counters)
                        counters->renewals_done.add();
                } catch (const std::exception& e) {
                    *failure = e.what();
                } catch (...) {
                    *failure = std::string(engine_text::UNKNOWN_ERROR);
                }
                if (*failure && counters)
                    counters->renewals_failed.add();
            },
            [executor = executor_, weak = std::weak_ptr<RenewWait>(wait), failure] {
                asio::post(executor, [weak, failure = *failure] {
                    if (auto w = weak.lock()) {
                        w->returned = true;
                        w->failure = failure;
                        w->timer.cancel();
                    }
                });
            });
        co_await wait->timer.async_wait(as_tuple(use_awaitable));
        const bool returned = wait->returned;
        if (!returned)
            co_return TaskEnd::cancelled;  // cancelled while the request is in flight

        // The run goes on either way; a failure is said until a renewal
        // succeeds, with the time the tunnel expires by.
        const std::time_t now = std::time(nullptr);
        if (wait->failure)
            host_.push(warning.failed(*wait->failure, now));
        else if (auto end = warning.succeeded(now))
            host_.push(std::move(*end));

        const bool slept = co_await sleep_for(host_.timing.renew_period);
        if (!slept)
            co_return TaskEnd::cancelled;
    }
}

TaskBody TunnelRun::local_service_loop(std::string local_address)
{
    LocalServerWarning warning(std::move(local_address));
    for (;;) {
        const bool slept = co_await sleep_for(LOCAL_SERVICE_CHECK_SEC);
        if (!slept)
            co_return TaskEnd::cancelled;
        if (auto event = warning.update(path_->counters().snapshot(), host_.timing.now(), std::time(nullptr)))
            host_.push(std::move(*event));
    }
}

void TunnelRun::set_peer_filter(PeerFilter filter)
{
    if (path_)
        path_->set_peer_filter(std::move(filter));
    else
        peer_filter_ = std::move(filter);
}

void TunnelRun::close()
{
    for (const auto& task : waited_)
        task.cancel();
    if (path_)
        path_->close_all();
}

bool TunnelRun::finish_renewals(double seconds)
{
    if (!renew_pool_)
        return true;
    if (renew_pool_->finish(seconds)) {
        renew_pool_.reset();
        return true;
    }
    // The request outlived the wait: its thread still runs inside the pool,
    // so the pool is let go rather than destroyed under it.
    static_cast<void>(renew_pool_.release());
    return false;
}

}  // namespace qm
