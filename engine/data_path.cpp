#include "engine/data_path.hpp"

#include "engine/clock.hpp"
#include "engine/loop_waits.hpp"
#include "engine/session_cap.hpp"

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

namespace qm {

using asio::ip::udp;
using asio::experimental::as_tuple;
using asio::use_awaitable;

namespace {

// A task that always finds data waiting gives the loop back after this many
// datagrams, so that the other tasks are served too.
constexpr int BATCH_BEFORE_YIELD = 64;
// Datagrams taken from a socket in one call: the relay carries every
// remote's traffic, a session socket only one remote's.
constexpr std::size_t RELAY_RECEIVE_BATCH = 64;
constexpr std::size_t READER_RECEIVE_BATCH = 16;

enum class SendResult { done, cancelled };

// Sends one datagram, waiting while the socket is full. A send error drops
// the datagram (done); so does a socket closed under the sender by someone
// else. The payload is copied only when the send has to wait, because the
// caller's bytes live in the shared receive buffer.
template <typename Buffers, typename SendOnce>
asio::awaitable<SendResult> send_waiting(udp::socket& socket, const Buffers& buffers, SendOnce send_once,
                                         std::error_code& error)
{
    std::error_code ec;
    send_once(buffers, ec);
    if (!would_block(ec)) {
        error = ec;
        co_return SendResult::done;
    }
    std::string owned(asio::buffer_size(buffers), '\0');
    asio::buffer_copy(asio::buffer(owned), buffers);
    for (;;) {
        auto [wec] = co_await socket.async_wait(udp::socket::wait_write, as_tuple(use_awaitable));
        const bool cancelled = co_await cancelled_here();
        if (cancelled)
            co_return SendResult::cancelled;
        if (wec || !socket.is_open()) {
            error = wec ? wec : asio::error::bad_descriptor;
            co_return SendResult::done;
        }
        send_once(asio::buffer(owned), ec);
        if (!would_block(ec)) {
            error = ec;
            co_return SendResult::done;
        }
    }
}

// The socket API wants network byte order, while asio gives host order: port 443 is stored as the
// bytes 01 BB. to_v4() throws for an IPv6 endpoint.
sockaddr_in to_sockaddr(const udp::endpoint& endpoint)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    out.sin_port = htons(endpoint.port());
    return out;
}

std::size_t soft_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

// How often a pending lookup of the local host is looked at.
constexpr double LOOKUP_POLL_SEC = 0.02;
// A name that did not resolve is tried again after this long.
constexpr double LOOKUP_RETRY_SEC = 1.0;
// What is held for the local service until its name first resolves.
constexpr std::size_t MAX_HELD_DATAGRAMS = 256;
constexpr std::size_t MAX_HELD_BYTES = 1u << 20;

asio::steady_timer::duration seconds_to_duration(double seconds)
{
    return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct DataPath::Session {
    Session(const asio::any_io_executor& executor, const Remote& r) : socket(executor), remote(r) {}

    udp::socket socket;
    Remote remote;
    Task reader;
    double last_seen = 0;
    // Connected to the local service. The reader still checks each sender:
    // what reached the socket before the connect stays queued after it.
    bool connected = false;
    // The remote's address (network order) and the neighbours in its
    // address's list, least recent first.
    std::uint32_t ip = 0;
    std::uint64_t activity = 0;  // the path's activity count at its last activity
    Session* older = nullptr;
    Session* newer = nullptr;
};

// One remote IP's sessions, least recently active first, and the key under
// which it stands in the eviction order.
struct DataPath::IpSessions {
    std::size_t held = 0;
    Session* oldest = nullptr;
    Session* newest = nullptr;
    EvictionKey key{};
};

bool DataPath::EvictionKey::operator<(const EvictionKey& o) const
{
    if (held != o.held)
        return held > o.held;
    if (oldest != o.oldest)
        return oldest < o.oldest;
    return ip < o.ip;
}

// Datagrams of one relay batch, in a row, for one session.
struct DataPath::LocalRun {
    SessionPtr session;
    std::array<std::string_view, RELAY_RECEIVE_BATCH> payloads;
    std::size_t size = 0;
};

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
      lookup_timer_(executor_),
      upstream_(to_sockaddr(config_.relay_addr)),
      upstream_room_(executor_, asio::steady_timer::time_point::max()),
      relay_rx_(RELAY_RECEIVE_BATCH, MAX_DATAGRAM),
      reader_rx_(READER_RECEIVE_BATCH, MAX_DATAGRAM)
{
    relay_sock_.non_blocking(true);
    relay_ip_ = htonl(config_.relay_addr.address().to_v4().to_uint());
    std::error_code ec;
    const auto address = asio::ip::make_address(config_.local_host, ec);
    if (!ec)
        set_local_endpoint(udp::endpoint(address, config_.local_port));
}

DataPath::~DataPath() = default;

void DataPath::session_touch(const Remote& remote)
{
    if (auto it = sessions_.find(remote); it != sessions_.end())
        touch(*it->second, wall_now());
}

udp::socket& DataPath::ensure_session(const Remote& remote)
{
    std::error_code ec;
    SessionPtr session = session_for(remote, wall_now(), ec);
    if (!session)
        throw std::system_error(ec);
    return session->socket;
}

DataPath::SessionPtr DataPath::session_for(const Remote& remote, double now, std::error_code& ec)
{
    if (auto it = sessions_.find(remote); it != sessions_.end()) {
        touch(*it->second, now);
        return it->second;
    }
    return open_session(remote, now, ec);
}

DataPath::SessionPtr DataPath::open_session(const Remote& remote, double now, std::error_code& ec)
{
    auto session = std::make_shared<Session>(executor_, remote);
    std::memcpy(&session->ip, remote.ip.data(), sizeof session->ip);
    if (sessions_.size() >= cap_)
        evict_one();
    // A socket that cannot be had (descriptors or ports run out) is made
    // room for once, in the same way.
    if (!open_socket(*session, ec) && !(evict_one() && open_socket(*session, ec)))
        return nullptr;

    // The local service is reached through a connected socket. A host not
    // resolved yet, or a connect that fails, leaves it unconnected; then only
    // datagrams from the service's address count, and none while it is not
    // known.
    if (local_endpoint_)
        connect_session(*session);
    else if (!lookup_started_)
        poll_local_lookup();

    session->reader = spawn_task(local_reader(session));
    session->last_seen = now;
    session->activity = ++activity_count_;
    sessions_.emplace(remote, session);
    list_session(*session);
    counters_.sessions_opened.add();
    counters_.sessions_open.set(sessions_.size());
    return session;
}

bool DataPath::open_socket(Session& session, std::error_code& ec)
{
    std::error_code ignored;
    session.socket.close(ignored);
    // The local service's family; IPv4 while a name is not resolved yet.
    const udp protocol = local_endpoint_ ? local_endpoint_->protocol() : udp::v4();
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
    session.socket.bind(udp::endpoint(protocol, 0), ec);
    if (!ec)
        session.socket.non_blocking(true, ec);
    if (ec) {
        session.socket.close(ignored);
        return false;
    }
    return true;
}

void DataPath::touch(Session& session, double now)
{
    session.last_seen = now;
    session.activity = ++activity_count_;
    if (!session.newer)
        return;  // already the most recent of its address (or not listed)
    auto& ips = by_ip_.at(session.ip);
    // Out of the list...
    session.newer->older = session.older;
    if (session.older)
        session.older->newer = session.newer;
    else
        ips.oldest = session.newer;
    // ...and in again at the recent end.
    session.older = ips.newest;
    session.newer = nullptr;
    ips.newest->newer = &session;
    ips.newest = &session;
}

void DataPath::list_session(Session& session)
{
    auto& ips = by_ip_[session.ip];
    if (ips.held > 0)
        eviction_order_.erase(ips.key);
    session.older = ips.newest;
    session.newer = nullptr;
    if (ips.newest)
        ips.newest->newer = &session;
    else
        ips.oldest = &session;
    ips.newest = &session;
    ++ips.held;
    ips.key = {ips.held, ips.oldest->activity, session.ip};
    eviction_order_.insert(ips.key);
}

void DataPath::unlist_session(Session& session)
{
    auto it = by_ip_.find(session.ip);
    if (it == by_ip_.end())
        return;
    auto& ips = it->second;
    eviction_order_.erase(ips.key);
    (session.older ? session.older->newer : ips.oldest) = session.newer;
    (session.newer ? session.newer->older : ips.newest) = session.older;
    session.older = session.newer = nullptr;
    if (--ips.held == 0) {
        by_ip_.erase(it);
        return;
    }
    ips.key = {ips.held, ips.oldest->activity, session.ip};
    eviction_order_.insert(ips.key);
}

void DataPath::rekey(IpSessions& ips)
{
    eviction_order_.erase(ips.key);
    ips.key.oldest = ips.oldest->activity;
    eviction_order_.insert(ips.key);
}

bool DataPath::evict_one()
{
    // An address's key is stale when its least recent session has been
    // active since the key was made: the key then is older than the truth,
    // so it comes up early and is put right before anything is decided.
    while (!eviction_order_.empty()) {
        const EvictionKey key = *eviction_order_.begin();
        auto& ips = by_ip_.at(key.ip);
        if (ips.oldest->activity != key.oldest) {
            rekey(ips);
            continue;
        }
        counters_.record_eviction(key.ip, key.held);
        remove_session(sessions_.at(ips.oldest->remote));
        return true;
    }
    return false;
}

void DataPath::remove_session(const SessionPtr& session)
{
    SessionPtr keep = session;  // the table's reference goes first
    sessions_.erase(keep->remote);
    unlist_session(*keep);
    close_session(keep);
    counters_.sessions_open.set(sessions_.size());
}

void DataPath::reopen_session(const SessionPtr& session)
{
    auto fresh = std::make_shared<Session>(executor_, session->remote);
    fresh->ip = session->ip;
    std::error_code ec;
    if (!open_socket(*fresh, ec)) {
        remove_session(session);
        return;
    }
    fresh->last_seen = session->last_seen;
    fresh->activity = session->activity;
    // The fresh session takes the old one's place in its address's list.
    fresh->older = std::exchange(session->older, nullptr);
    fresh->newer = std::exchange(session->newer, nullptr);
    auto& ips = by_ip_.at(fresh->ip);
    (fresh->older ? fresh->older->newer : ips.oldest) = fresh.get();
    (fresh->newer ? fresh->newer->older : ips.newest) = fresh.get();
    sessions_[fresh->remote] = fresh;
    close_session(session);
    connect_session(*fresh);
    fresh->reader = spawn_task(local_reader(fresh));
}

Task DataPath::spawn_task(TaskBody body)
{
    // shared_from_this() needs an owning shared_ptr, so no task can be started from the
    // constructor.
    return Task::spawn(executor_, std::move(body), shared_from_this());
}

void DataPath::start_tasks(std::vector<Task>& tasks)
{
    ensure_session(pseudo_remote);
    tasks.push_back(reader_of(pseudo_remote));
    tasks.push_back(spawn_task(hello_loop()));
    tasks.push_back(spawn_task(relay_to_local_loop()));
    tasks.push_back(spawn_task(gc_loop()));
}

void DataPath::connect_session(Session& session)
{
    std::error_code ec;
    session.socket.connect(*local_endpoint_, ec);
    session.connected = !ec;
}

Task DataPath::reader_of(const Remote& remote) const
{
    auto it = sessions_.find(remote);
    return it == sessions_.end() ? Task() : it->second->reader;
}

std::optional<std::uint16_t> DataPath::session_local_port(const Remote& remote) const
{
    auto it = sessions_.find(remote);
    if (it == sessions_.end())
        return std::nullopt;
    std::error_code ec;
    auto endpoint = it->second->socket.local_endpoint(ec);
    if (ec)
        return std::nullopt;
    return endpoint.port();
}

void DataPath::close_session(const SessionPtr& session)
{
    session->reader.cancel();
    std::error_code ec;
    session->socket.close(ec);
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
    std::error_code ec;
    relay_sock_.close(ec);
}

void DataPath::sweep(double now)
{
    std::vector<Remote> idle;
    for (auto& [remote, session] : sessions_) {
        // Written so that a NaN limit never matches.
        if (now - session->last_seen > config_.session_idle_sec)
            idle.push_back(remote);
    }
    for (const auto& remote : idle) {
        auto it = sessions_.find(remote);
        if (it == sessions_.end())
            continue;
        remove_session(it->second);
    }
    counters_.sessions_open.set(sessions_.size());
}

void DataPath::set_local_endpoint(const udp::endpoint& endpoint)
{
    local_endpoint_ = endpoint;
    local_ip_ = 0;
    local_ip6_ = {};
    if (endpoint.address().is_v4()) {
        local_ip_ = htonl(endpoint.address().to_v4().to_uint());
    } else {
        const auto bytes = endpoint.address().to_v6().to_bytes();
        std::memcpy(&local_ip6_, bytes.data(), sizeof local_ip6_);
    }
    local_port_ = endpoint.port();
}

void DataPath::poll_local_lookup()
{
    if (closed_)
        return;
    if (!lookup_started_) {
        lookup_started_ = true;
        lookup_.start(config_.local_host, config_.local_port);
    }
    if (auto outcome = lookup_.take()) {
        first_lookup_done_ = true;
        if (outcome->endpoint) {
            const bool changed = !local_endpoint_ || *local_endpoint_ != *outcome->endpoint;
            set_local_endpoint(*outcome->endpoint);
            const udp protocol = outcome->endpoint->protocol();
            std::vector<SessionPtr> snapshot;
            for (auto& [remote, session] : sessions_)
                snapshot.push_back(session);
            for (auto& session : snapshot) {
                std::error_code ec;
                const auto bound = session->socket.local_endpoint(ec);
                if (!ec && bound.protocol() != protocol)
                    reopen_session(session);
                else if (!session->connected || changed)
                    connect_session(*session);
            }
        }
        send_held_datagrams();
        // Looked up again later: a name may come to resolve, or to mean
        // another address.
        schedule_lookup_poll(outcome->endpoint ? LOCAL_LOOKUP_REFRESH_SEC : LOOKUP_RETRY_SEC);
        return;
    }
    if (!lookup_.running())
        lookup_.start(config_.local_host, config_.local_port);
    schedule_lookup_poll(LOOKUP_POLL_SEC);
}

void DataPath::schedule_lookup_poll(double seconds)
{
    lookup_timer_.expires_after(seconds_to_duration(seconds));
    lookup_timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
        if (ec)
            return;
        if (auto self = weak.lock())
            self->poll_local_lookup();
    });
}

void DataPath::send_held_datagrams()
{
    for (const auto& held : held_) {
        std::error_code ec;
        // The remote's session as it is now: it may have had a fresh socket
        // for the service's address family meanwhile.
        auto it = sessions_.find(held.session->remote);
        const SessionPtr session = it != sessions_.end() ? it->second : held.session;
        if (local_endpoint_ && session->socket.is_open())
            session->socket.send_to(asio::buffer(held.payload), *local_endpoint_, 0, ec);
        else
            ec = asio::error::host_not_found;
        if (ec) {
            counters_.dropped_send_failed.add();
            continue;
        }
        counters_.to_local_datagrams.add();
        counters_.to_local_bytes.add(held.payload.size());
    }
    std::vector<HeldDatagram>().swap(held_);
    held_bytes_ = 0;
}

bool DataPath::from_local_service(const Session&, std::size_t i) const
{
    // Every datagram, also on a connected socket: a connect does not take
    // back what others sent before it.
    if (!local_endpoint_ || reader_rx_.source_port(i) != local_port_)
        return false;
    if (local_endpoint_->address().is_v4())
        return reader_rx_.source_family(i) == AF_INET && reader_rx_.source_address(i) == local_ip_;
    const in6_addr source = reader_rx_.source_address6(i);
    return reader_rx_.source_family(i) == AF_INET6 && std::memcmp(&source, &local_ip6_, sizeof source) == 0;
}

asio::awaitable<bool> DataPath::send_one_to_local(SessionPtr session, std::string_view payload)
{
    auto& socket = session->socket;
    std::error_code error;
    if (session->connected) {
        const auto result = co_await send_waiting(
            socket, asio::buffer(payload), [&socket](const auto& b, std::error_code& ec) { socket.send(b, 0, ec); },
            error);
        if (result == SendResult::cancelled)
            co_return false;
        if (!error) {
            counters_.to_local_datagrams.add();
            counters_.to_local_bytes.add(payload.size());
            co_return true;
        }
        if (error == asio::error::connection_refused)
            counters_.local_refused.add();
    }
    if (local_endpoint_ && socket.is_open()) {
        // The connected send failed (the service refused an earlier
        // datagram), or the socket is not connected: once more with the
        // address spelled out.
        const auto endpoint = *local_endpoint_;
        const auto result = co_await send_waiting(
            socket, asio::buffer(payload),
            [&socket, endpoint](const auto& b, std::error_code& ec) { socket.send_to(b, endpoint, 0, ec); }, error);
        if (result == SendResult::cancelled)
            co_return false;
        if (!error) {
            counters_.to_local_datagrams.add();
            counters_.to_local_bytes.add(payload.size());
            co_return true;
        }
    }
    if (!local_endpoint_ && !first_lookup_done_ && socket.is_open() && held_.size() < MAX_HELD_DATAGRAMS &&
        held_bytes_ + payload.size() <= MAX_HELD_BYTES) {
        held_.push_back({std::move(session), std::string(payload)});
        held_bytes_ += payload.size();
        co_return true;
    }
    counters_.dropped_send_failed.add();
    co_return true;
}

asio::awaitable<bool> DataPath::send_run_to_local(LocalRun& run)
{
    SessionPtr session = std::move(run.session);
    const std::size_t size = std::exchange(run.size, 0);
    std::size_t done = 0;
    if (session->connected) {
        std::array<iovec, RELAY_RECEIVE_BATCH> iovecs;
        std::array<mmsghdr, RELAY_RECEIVE_BATCH> headers;
        while (done < size) {
            const std::size_t n = size - done;
            for (std::size_t i = 0; i < n; ++i) {
                const std::string_view p = run.payloads[done + i];
                iovecs[i] = {const_cast<char*>(p.data()), p.size()};
                headers[i] = {};
                headers[i].msg_hdr.msg_iov = &iovecs[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent = ::sendmmsg(session->socket.native_handle(), headers.data(), static_cast<unsigned>(n),
                                        MSG_DONTWAIT);
            if (sent <= 0) {
                if (sent < 0 && errno == EINTR)
                    continue;
                break;  // the next datagram could not go at once: the careful path takes the rest
            }
            for (int i = 0; i < sent; ++i)
                counters_.to_local_bytes.add(run.payloads[done + i].size());
            counters_.to_local_datagrams.add(static_cast<std::uint64_t>(sent));
            done += static_cast<std::size_t>(sent);
        }
    }
    for (; done < size; ++done) {
        const bool sent = co_await send_one_to_local(session, run.payloads[done]);
        if (!sent)
            co_return false;
    }
    co_return true;
}

void DataPath::take_from_local(Session& session, std::size_t count)
{
    const double now = wall_now();
    for (std::size_t i = 0; i < count; ++i) {
        if (!from_local_service(session, i)) {
            counters_.dropped_foreign.add();
            continue;
        }
        const std::string_view payload = reader_rx_.datagram(i);
        if (payload.empty())
            continue;  // no activity, nothing to send
        // A reader receives only while its session is in the table (the
        // sweep cancels it and closes its socket on removal), so touching
        // its own session is touching the remote's.
        touch(session, now);
        const auto header = upstream_header(prefixes_, use_v2_, session.remote);
        if (!header)
            continue;
        // Too large for one UDP datagram once framed: refused before it is
        // copied, a send failure like any other.
        const bool queued = upstream_.push(*header, payload);
        if (!queued)
            counters_.dropped_send_failed.add();
    }
    if (!upstream_.empty())
        schedule_upstream_flush();
}

void DataPath::schedule_upstream_flush()
{
    if (flush_scheduled_)
        return;
    flush_scheduled_ = true;
    // Posted behind the handlers already queued, the readers woken in this
    // turn among them: their datagrams go out in the same call.
    asio::post(executor_, [self = shared_from_this()] { self->flush_upstream(); });
}

void DataPath::flush_upstream()
{
    flush_scheduled_ = false;
    if (closed_)
        return;
    const UpstreamQueue::Sent sent = upstream_.send(relay_sock_.native_handle());
    counters_.to_relay_datagrams.add(sent.datagrams);
    counters_.to_relay_bytes.add(sent.payload_bytes);
    counters_.dropped_send_failed.add(sent.failed);
    if (sent.would_block) {
        flush_scheduled_ = true;
        relay_sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
            self->flush_scheduled_ = false;
            if (ec || self->closed_) {
                self->upstream_.clear();
                self->upstream_room_.cancel();
                return;
            }
            self->flush_upstream();
        });
        return;
    }
    if (room_waiters_ > 0)
        upstream_room_.cancel();
}

asio::awaitable<bool> DataPath::wait_for_upstream_room()
{
    while (upstream_.room() == 0 && !closed_) {
        // The timer never expires: a flush that made room cancels the wait.
        ++room_waiters_;
        co_await upstream_room_.async_wait(as_tuple(use_awaitable));
        --room_waiters_;
        const bool cancelled = co_await cancelled_here();
        if (cancelled)
            co_return false;
    }
    co_return !closed_;
}

TaskBody DataPath::local_reader(SessionPtr session)
{
    auto& socket = session->socket;
    int batch = 0;
    bool drained = false;  // the last receive took all that was waiting
    for (;;) {
        if (drained) {
            batch = 0;
            // Waited for here rather than through wait_readable(): an idle
            // session then holds one coroutine frame, not two.
            auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_read, as_tuple(use_awaitable));
            const bool cancelled = co_await cancelled_here();
            if (cancelled || wait_ec == asio::error::operation_aborted || !socket.is_open())
                co_return TaskEnd::normal;
        } else if (batch >= BATCH_BEFORE_YIELD) {
            batch = 0;
            const bool cancelled = co_await yield_to_loop();
            if (cancelled)
                co_return TaskEnd::normal;
        }
        // What a reader receives goes into the upstream queue at once, so it
        // receives only what the queue has room for: however many readers
        // wake while the relay socket is full, the queue stays within its
        // bounds. A wait here ends like a wait for a datagram.
        if (upstream_.room() == 0) {
            const bool room = co_await wait_for_upstream_room();
            if (!room)
                co_return TaskEnd::normal;
        }
        const std::size_t limit = std::min(reader_rx_.capacity(), upstream_.room());
        std::error_code ec;
        const std::size_t count = reader_rx_.receive(socket.native_handle(), ec, limit);
        // Fewer than asked for: nothing more was waiting.
        drained = count < limit;
        if (ec) {
            if (would_block(ec))
                continue;
            if (!socket.is_open())
                co_return TaskEnd::normal;
            if (ec == asio::error::connection_refused)
                counters_.local_refused.add();
            drained = false;
            ++batch;
            continue;
        }
        batch += static_cast<int>(count);
        // The batch is shared by all readers: it is emptied into the queue
        // before this reader waits for anything.
        take_from_local(*session, count);
    }
}

TaskBody DataPath::relay_to_local_loop()
{
    int batch = 0;
    bool drained = false;  // the last receive took all that was waiting
    LocalRun run;
    for (;;) {
        if (stop_requested())
            co_return TaskEnd::cancelled;
        if (drained) {
            batch = 0;
            const bool readable = co_await wait_readable(relay_sock_);
            if (!readable)
                co_return TaskEnd::normal;
        } else if (batch >= BATCH_BEFORE_YIELD) {
            batch = 0;
            const bool cancelled = co_await yield_to_loop();
            if (cancelled)
                co_return TaskEnd::normal;
        }
        std::error_code ec;
        const std::size_t count = relay_rx_.receive(relay_sock_.native_handle(), ec);
        drained = count < relay_rx_.capacity();
        if (ec) {
            if (would_block(ec))
                continue;
            if (!relay_sock_.is_open())
                co_return TaskEnd::normal;
            drained = false;
            ++batch;
            continue;
        }
        batch += static_cast<int>(count);
        const BatchEnd end = co_await forward_relay_batch(count, run);
        if (end != BatchEnd::done)
            co_return TaskEnd::cancelled;
    }
}

std::optional<Downstream> DataPath::accept_from_relay(std::size_t i)
{
    if (relay_rx_.source_address(i) != relay_ip_) {
        counters_.dropped_foreign.add();
        return std::nullopt;
    }
    const Downstream d = classify_downstream(relay_rx_.datagram(i));
    if (d.switches_to_v2)
        use_v2_ = true;
    if (d.kind == Downstream::Kind::dropped) {
        counters_.dropped_malformed.add();
        return std::nullopt;
    }
    return d;
}

// The batch belongs to the relay reader alone, so it may wait between its
// datagrams. They are handled in order; those in a row for one session go out
// in one call. The flag is looked at before each one after the first, as it
// would be before each receive of a single datagram: the first is the one the
// receive gave (checked just before it, or having ended the wait).
asio::awaitable<DataPath::BatchEnd> DataPath::forward_relay_batch(std::size_t count, LocalRun& run)
{
    const double now = wall_now();
    bool stopped = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && stop_requested()) {
            stopped = true;
            break;
        }
        const std::optional<Downstream> d = accept_from_relay(i);
        if (!d)
            continue;
        const Remote& remote = d->kind == Downstream::Kind::v2 ? d->remote : pseudo_remote;
        if (run.size > 0 && run.session->remote == remote) {
            touch(*run.session, now);
            run.payloads[run.size++] = d->payload;
            continue;
        }
        // The run so far goes out first: opening this remote's session may
        // evict the run's.
        if (run.size > 0) {
            const bool sent = co_await send_run_to_local(run);
            if (!sent)
                co_return BatchEnd::cancelled;
        }
        std::error_code session_ec;
        SessionPtr session = session_for(remote, now, session_ec);
        if (!session) {
            counters_.dropped_no_session.add();  // e.g. out of descriptors
            continue;
        }
        run.session = std::move(session);
        run.payloads[run.size++] = d->payload;
    }
    if (run.size > 0) {
        const bool sent = co_await send_run_to_local(run);
        if (!sent)
            co_return BatchEnd::cancelled;
    }
    co_return stopped ? BatchEnd::stopped : BatchEnd::done;
}

TaskBody DataPath::hello_loop()
{
    for (;;) {
        if (stop_requested())
            co_return TaskEnd::cancelled;
        std::error_code error;
        auto result = co_await send_waiting(
            relay_sock_, asio::buffer(prefixes_.hello_msg),
            [this](const auto& b, std::error_code& ec) { relay_sock_.send_to(b, config_.relay_addr, 0, ec); },
            error);
        if (result == SendResult::cancelled)
            co_return TaskEnd::cancelled;
        if (!error && config_.push)
            config_.push(hello_event(local_hms()));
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
        sweep(wall_now());
    }
}

}  // namespace qm
