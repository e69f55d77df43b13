#include "engine/data_path/data_path.hpp"

#include "engine/task/clock.hpp"
#include "engine/data_path/data_path_parts.hpp"
#include "engine/data_path/relay_offload.hpp"
#include "engine/io/descriptor_limit.hpp"
#include "engine/task/loop_waits.hpp"
#include "engine/data_path/session_cap.hpp"
#include "platform/socket_error.hpp"

#include <asio/ip/address_v4.hpp>

#include <system_error>
#include <utility>

// The data path as a whole: made, its tasks started, the HELLOs, the sweep's
// pace, and closed. The session table, the local target and the two
// directions (downstream: relay to sessions; upstream: sessions to relay)
// live in files of their own.

namespace qm {

using asio::ip::udp;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using namespace data_path_parts;

namespace {

sockaddr_in to_sockaddr(const udp::endpoint& endpoint)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    out.sin_port = htons(endpoint.port());
    return out;
}

}  // namespace

std::shared_ptr<DataPath> DataPath::create(udp::socket relay_sock, DataPathConfig config)
{
    return std::shared_ptr<DataPath>(new DataPath(std::move(relay_sock), std::move(config)));
}

DataPath::DataPath(udp::socket relay_sock, DataPathConfig config)
    : executor_(relay_sock.get_executor()),
      relay_sock_(std::move(relay_sock)),
      config_(std::move(config)),
      prefixes_(make_upstream_prefixes(config_.token_b)),
      counters_(config_.counters ? *config_.counters : *(config_.counters = std::make_shared<TrafficCounters>())),
      descriptor_limit_(soft_descriptor_limit()),
      cap_(
          qm::session_cap(descriptor_limit_, config_.descriptor_reserve, ephemeral_port_range(), config_.max_sessions)),
      lookup_(config_.resolve_local),
      lookup_timer_(executor_),
      upstream_(to_sockaddr(config_.relay_addr)),
      upstream_room_(executor_, asio::steady_timer::time_point::max()),
      relay_rx_(RELAY_RECEIVE_BATCH, MAX_DATAGRAM),
      reader_rx_(READER_RECEIVE_BATCH, MAX_DATAGRAM),
      local_tx_(RELAY_RECEIVE_BATCH)
{
    if (!config_.now)
        config_.now = monotonic_now;
    relay_sock_.non_blocking(true);
    ignore_refusals(relay_sock_.native_handle());
    if (config_.backend == DataPathBackend::io_uring)
        uring_ = make_uring(refusal_);
    counters_.record_backend(backend(), uring_ ? 0 : refusal_.error);
    if (!uring_)
        if (const auto offload =
                set_up_relay_offload(relay_sock_.native_handle(), config_.udp_offload, upstream_, relay_rx_))
            counters_.record_udp_offload(*offload);
    if (!uring_ && config_.session_waits == SessionWaits::readiness_set && ReadinessSet::available()) {
        try {
            ready_set_ = std::make_unique<ReadinessSet>(executor_);
        } catch (const std::system_error&) {
            // No set to be had: each socket is waited for on its own.
        }
    }
    relay_ip_ = htonl(config_.relay_addr.address().to_v4().to_uint());
    std::error_code ec;
    const auto address = asio::ip::make_address(config_.local_host, ec);
    if (!ec)
        set_local_endpoint(udp::endpoint(address, config_.local_port));
}

DataPath::~DataPath() = default;

Task DataPath::spawn_task(TaskBody body)
{
    return Task::spawn(executor_, std::move(body), shared_from_this());
}

void DataPath::start_tasks(std::vector<Task>& tasks)
{
    ensure_session(pseudo_remote);
    tasks.push_back(reader_of(pseudo_remote));
    tasks.push_back(spawn_task(hello_loop()));
    tasks.push_back(spawn_task(uring_ ? uring_relay_loop() : relay_to_local_loop()));
    tasks.push_back(spawn_task(gc_loop()));
}

void DataPath::close_all()
{
    closed_ = true;
    std::vector<SessionPtr> snapshot;
    snapshot.reserve(sessions_.size());
    for (auto& [remote, session] : sessions_)
        snapshot.push_back(session);
    for (auto& session : snapshot)
        close_session(session);
    sessions_.clear();
    by_ip_.clear();
    eviction_order_.clear();
    counters_.sessions_open.set(0);
    upstream_.clear();
    upstream_room_.cancel();
    lookup_timer_.cancel();
    held_.clear();
    if (ready_set_)
        ready_set_->close();
    ready_.clear();
    next_ready_ = 0;
    if (uring_)
        uring_close();
    std::error_code ec;
    relay_sock_.close(ec);
}

TaskBody DataPath::hello_loop()
{
    for (;;) {
        if (stop_requested())
            co_return TaskEnd::cancelled;
        std::error_code error;
        auto result = co_await send_waiting(
            relay_sock_, asio::buffer(prefixes_.hello_msg),
            [this](const auto& b, std::error_code& ec) { relay_sock_.send_to(b, config_.relay_addr, 0, ec); }, error);
        if (result == SendResult::cancelled)
            co_return TaskEnd::cancelled;
        if (!error && config_.push)
            config_.push(HelloEvent{local_hms()});
        const bool slept = co_await sleep_for(config_.hello_interval);
        if (!slept)
            co_return TaskEnd::cancelled;
    }
}

TaskBody DataPath::gc_loop()
{
    for (;;) {
        const bool slept = co_await sleep_for(config_.sweep_period);
        if (!slept)
            co_return TaskEnd::cancelled;
        sweep(config_.now());
    }
}

}  // namespace qm
