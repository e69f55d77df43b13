#include "engine/data_path/data_path.hpp"

#include "engine/data_path/readiness/readiness_backend.hpp"
#include "engine/data_path/readiness/send_waiting.hpp"
#include "engine/data_path/session_cap.hpp"
#include "engine/data_path/uring/make_uring_backend.hpp"
#include "engine/io/descriptor_limit.hpp"
#include "engine/task/loop_waits.hpp"
#include "platform/socket_error.hpp"
#include "text/address_text.hpp"

#include <ctime>
#include <system_error>
#include <utility>

// The data path as a whole: the session table, the local target, the rules
// of each direction and the backend composed; the HELLOs, the sweep's pace,
// and closing.

namespace qm {

using asio::ip::udp;

namespace {

// The address and port the local service sees the session's datagrams come
// from: its socket's own, "[v6]:port" for IPv6. Unconnected (the service's
// host not known yet), the address may still be the unspecified one.
std::string seen_as(const Session& session)
{
    std::error_code ec;
    const udp::endpoint local = session.socket.local_endpoint(ec);
    if (ec)
        return {};
    return address_text(local.address().to_string(), local.port());
}

std::string remote_text(const Remote& remote)
{
    return remote.host() + ":" + std::to_string(remote.port);
}

}  // namespace

std::shared_ptr<DataPath> DataPath::create(udp::socket relay_sock, DataPathConfig config)
{
    std::shared_ptr<DataPath> path(new DataPath(std::move(relay_sock), std::move(config)));
    path->local_.set_owner(path);
    // The backend holds the path through every handler it leaves on the
    // loop: it is chosen once the path can be held.
    if (path->config_.backend == DataPathBackend::io_uring)
        path->backend_ = make_uring_backend(path->parts(), path->config_.udp_offload, path->refusal_);
    if (!path->backend_)
        path->backend_ = make_readiness_backend(path->parts(), path->config_.session_waits, path->config_.udp_offload);
    path->counters_.record_backend(path->backend(),
                                   path->backend() == DataPathBackend::io_uring ? 0 : path->refusal_.error);
    return path;
}

DataPath::DataPath(udp::socket relay_sock, DataPathConfig config)
    : executor_(relay_sock.get_executor()),
      relay_sock_(std::move(relay_sock)),
      config_(std::move(config)),
      counters_(config_.counters ? *config_.counters : *(config_.counters = std::make_shared<TrafficCounters>())),
      prefixes_(make_upstream_prefixes(config_.token_b)),
      descriptor_limit_(soft_descriptor_limit()),
      table_(
          qm::session_cap(descriptor_limit_, config_.descriptor_reserve, ephemeral_port_range(), config_.max_sessions),
          counters_, *this),
      local_(executor_, config_.local_host, config_.local_port, config_.resolve_local, config_.local_lookup_refresh,
             config_.per_ip_sources, table_, counters_, config_.push),
      downstream_(config_.relay_addr, config_.proxy_header, use_v2_, table_, local_, counters_, config_.peer_filter),
      upstream_(prefixes_, use_v2_, table_, local_, counters_, config_.push, config_.token_b.size()),
      relay_watch_(relay_sock_.native_handle(), config_.relay_addr, config_.push)
{
    if (!config_.now)
        config_.now = monotonic_now;
    relay_sock_.non_blocking(true);
    ignore_refusals(relay_sock_.native_handle());
}

DataPath::~DataPath() = default;

PathParts DataPath::parts()
{
    return PathParts{executor_, relay_sock_, config_.relay_addr, config_.now,      config_.stop, counters_,   table_,
                     local_,    downstream_, upstream_,          weak_from_this(), closed_,      relay_watch_};
}

Task DataPath::spawn_task(TaskBody body)
{
    return Task::spawn(executor_, std::move(body), shared_from_this());
}

SessionSocket& DataPath::ensure_session(const Remote& remote)
{
    std::error_code ec;
    SessionPtr session = table_.session_for(remote, config_.now(), ec);
    if (!session)
        throw std::system_error(ec);
    return session->socket;
}

void DataPath::session_touch(const Remote& remote)
{
    table_.touch(remote, config_.now());
}

void DataPath::start_tasks(std::vector<Task>& tasks)
{
    ensure_session(pseudo_remote);
    tasks.push_back(reader_of(pseudo_remote));
    tasks.push_back(spawn_task(hello_loop()));
    tasks.push_back(spawn_task(backend_->relay_reader()));
    tasks.push_back(spawn_task(gc_loop()));
    tasks.push_back(spawn_task(peer_figures_loop()));
}

void DataPath::set_peer_filter(PeerFilter filter)
{
    config_.peer_filter = std::move(filter);
    for (const SessionPtr& session : table_.snapshot())
        if (downstream_.refused(session->remote))
            table_.close(session->remote, PeerEnd::denied);
}

Task DataPath::reader_of(const Remote& remote) const
{
    const SessionPtr* session = table_.find(remote);
    return session ? (*session)->reader : Task();
}

std::optional<std::uint16_t> DataPath::session_local_port(const Remote& remote) const
{
    const auto endpoint = session_local_endpoint(remote);
    if (!endpoint)
        return std::nullopt;
    return endpoint->port();
}

std::optional<udp::endpoint> DataPath::session_local_endpoint(const Remote& remote) const
{
    const SessionPtr* session = table_.find(remote);
    if (!session)
        return std::nullopt;
    std::error_code ec;
    auto endpoint = (*session)->socket.local_endpoint(ec);
    if (ec)
        return std::nullopt;
    return endpoint;
}

const UpstreamQueue& DataPath::upstream_queue() const
{
    // A backend without a queue of its own: always empty.
    static const UpstreamQueue none{sockaddr_in{}};
    const UpstreamQueue* queue = backend_->upstream_queue();
    return queue ? *queue : none;
}

SessionPtr DataPath::make_session(const Remote& remote)
{
    return std::make_shared<Session>(executor_, remote, backend_->watcher());
}

bool DataPath::open_socket(Session& session, std::error_code& ec)
{
    std::error_code ignored;
    const udp protocol = local_.protocol();
    session.socket.open(protocol, ec);
    if (ec)
        return false;
    // Descriptors are handed out lowest first, so this one's number says how
    // many at least are in use.
    const auto fd = static_cast<std::size_t>(session.socket.native_handle());
    if (descriptor_limit_ && fd + 1 + config_.descriptor_reserve > descriptor_limit_) {
        ec = std::make_error_code(std::errc::too_many_files_open);
        session.socket.close(ignored);
        return false;
    }
    // Bound before it connects, so that the local service sees the source
    // chosen here and not the one the route would pick.
    session.socket.bind(udp::endpoint(local_.claim_source(session), 0), ec);
    if (ec && session.source != 0) {
        local_.refuse_sources(session, ec);
        ec.clear();
        session.socket.bind(udp::endpoint(protocol, 0), ec);
    }
    if (!ec)
        session.socket.non_blocking(true, ec);
    if (!ec)
        backend_->watch(session, ec);
    if (ec) {
        backend_->unwatch(session);
        backend_->forget(session);
        session.socket.close(ignored);
        local_.release_source(session);
        return false;
    }
    return true;
}

void DataPath::session_opened(const SessionPtr& session)
{
    // The local service is reached through a connected socket. A host not
    // resolved yet, or a connect that fails, leaves it unconnected; then only
    // datagrams from the service's address count, and none while it is not
    // known.
    local_.attach(*session);
    session->reader = backend_->start_reader(session);
}

void DataPath::session_closed(const SessionPtr& session)
{
    session->reader.cancel();
    backend_->unwatch(*session);
    backend_->forget(*session);
    std::error_code ec;
    session->socket.close(ec);
    local_.release_source(*session);
}

void DataPath::peer_opened(const Session& session)
{
    if (session.remote != pseudo_remote && config_.push)
        config_.push(PeerOpenedEvent{remote_text(session.remote), seen_as(session)});
}

void DataPath::peer_closed(const Session& session, PeerEnd reason)
{
    if (session.remote != pseudo_remote && config_.push)
        config_.push(PeerClosedEvent{remote_text(session.remote), seen_as(session), reason, session.traffic});
}

void DataPath::move_relay(const udp::endpoint& relay)
{
    if (closed_ || relay == config_.relay_addr)
        return;
    config_.relay_addr = relay;
    downstream_.move_relay(relay);
    backend_->move_relay(relay);
    relay_watch_.move(relay);
}

void DataPath::close_all()
{
    closed_ = true;
    table_.close_all();
    local_.close();
    backend_->close();
    std::error_code ec;
    relay_sock_.close(ec);
}

TaskBody DataPath::hello_loop()
{
    for (;;) {
        if (stop_requested())
            co_return TaskEnd::cancelled;
        relay_watch_.hello_due();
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
        table_.sweep(config_.now(), config_.session_idle_sec);
    }
}

}  // namespace qm

namespace qm {

TaskBody DataPath::peer_figures_loop()
{
    for (;;) {
        const bool slept = co_await sleep_for(config_.peer_figures_period);
        if (!slept)
            co_return TaskEnd::cancelled;
        push_peer_figures();
    }
}

void DataPath::push_peer_figures()
{
    // The last activity is on the path's monotonic clock: as wall-clock
    // time, it lies as far back from now.
    std::optional<double> now;  // read once, and only when a peer has news
    const double wall = wall_now();
    // Most peers with news were active within the last second or two: each
    // second's text is made once.
    std::time_t last_second = -1;
    std::string last_text;
    PeerFiguresEvent event;
    table_.for_each([&](Session& session) {
        if (!session.traffic_changed || session.remote == pseudo_remote)
            return;
        session.traffic_changed = false;
        if (!now)
            now = config_.now();
        const std::time_t second = wall_second_before(wall, *now - session.last_seen);
        if (second != last_second) {
            last_second = second;
            last_text = local_hms(second);
        }
        event.rows.push_back({remote_text(session.remote), session.traffic, last_text});
    });
    if (!event.rows.empty() && config_.push)
        config_.push(std::move(event));
}

}  // namespace qm
