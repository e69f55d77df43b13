#include "engine/data_path.hpp"

#include "engine/clock.hpp"
#include "engine/loop_waits.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cmath>

namespace qm {

using asio::ip::udp;
using asio::experimental::as_tuple;
using asio::use_awaitable;

namespace {

// Awaited results are kept in named locals before they are tested (see
// engine/loop_waits.hpp).

// A task that always finds data waiting gives the loop back after this many
// datagrams, so that the other tasks are served too.
constexpr int BATCH_BEFORE_YIELD = 32;
// Datagrams taken from a socket in one call.
constexpr std::size_t RECEIVE_BATCH = 8;

bool would_block(const std::error_code& ec)
{
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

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

}  // namespace

struct DataPath::Session {
    Session(const asio::any_io_executor& executor, const Remote& r) : socket(executor), remote(r) {}

    udp::socket socket;
    Remote remote;
    Task reader;
    double last_seen = 0;
    std::optional<udp::endpoint> local_endpoint;  // resolved local_addr, when it resolved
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
      relay_rx_(RECEIVE_BATCH, MAX_DATAGRAM),
      reader_rx_(RECEIVE_BATCH, MAX_DATAGRAM)
{
    relay_sock_.non_blocking(true);
    relay_ip_ = htonl(config_.relay_addr.address().to_v4().to_uint());
}

DataPath::~DataPath() = default;

void DataPath::session_touch(const Remote& remote)
{
    if (auto it = sessions_.find(remote); it != sessions_.end())
        it->second->last_seen = wall_now();
}

udp::socket& DataPath::ensure_session(const Remote& remote)
{
    return ensure_session_(remote)->socket;
}

DataPath::SessionPtr DataPath::ensure_session_(const Remote& remote)
{
    if (auto it = sessions_.find(remote); it != sessions_.end()) {
        it->second->last_seen = wall_now();
        return it->second;
    }

    auto session = std::make_shared<Session>(executor_, remote);
    session->socket.open(udp::v4());
    session->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
    session->socket.non_blocking(true);

    // The local service is reached through a connected socket; a host that
    // does not resolve, or a connect that fails, leaves it unconnected and
    // its datagrams are dropped at the send.
    std::error_code ec;
    auto address = asio::ip::make_address_v4(config_.local_host, ec);
    if (!ec) {
        session->local_endpoint = udp::endpoint(address, config_.local_port);
    } else {
        udp::resolver resolver(executor_);
        auto results = resolver.resolve(udp::v4(), config_.local_host, std::to_string(config_.local_port),
                                        udp::resolver::numeric_service, ec);
        if (!ec && !results.empty())
            session->local_endpoint = results.begin()->endpoint();
    }
    if (session->local_endpoint)
        session->socket.connect(*session->local_endpoint, ec);

    session->reader = Task::spawn(executor_, local_reader(shared_from_this(), session));
    session->last_seen = wall_now();
    sessions_.emplace(remote, session);
    return session;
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
    std::vector<SessionPtr> snapshot;
    snapshot.reserve(sessions_.size());
    for (auto& [remote, session] : sessions_)
        snapshot.push_back(session);
    for (auto& session : snapshot)
        close_session(session);
    sessions_.clear();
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
        SessionPtr session = std::move(it->second);
        sessions_.erase(it);
        close_session(session);
    }
}

namespace {

// An upstream datagram as the socket sends it: header, remote, payload.
std::array<asio::const_buffer, 3> upstream_buffers(const UpstreamHeader& header, std::string_view payload)
{
    return {asio::buffer(header.prefix),
            asio::buffer(header.remote.data(), header.with_remote ? header.remote.size() : 0),
            asio::buffer(payload)};
}

}  // namespace

void DataPath::send_upstream_now(const UpstreamHeader& header, std::string_view payload, std::error_code& ec)
{
    relay_sock_.send_to(upstream_buffers(header, payload), config_.relay_addr, 0, ec);
}

asio::awaitable<bool> DataPath::send_to_relay(const UpstreamHeader& header, std::string_view payload)
{
    const auto buffers = upstream_buffers(header, payload);
    std::error_code error;
    auto result = co_await send_waiting(
        relay_sock_, buffers,
        [this](const auto& b, std::error_code& ec) { relay_sock_.send_to(b, config_.relay_addr, 0, ec); },
        error);
    co_return result == SendResult::done;
}

asio::awaitable<bool> DataPath::send_to_local(SessionPtr session, std::string_view payload)
{
    auto& socket = session->socket;
    std::error_code error;
    auto result = co_await send_waiting(
        socket, asio::buffer(payload),
        [&socket](const auto& b, std::error_code& ec) { socket.send(b, 0, ec); }, error);
    if (result == SendResult::cancelled)
        co_return false;
    if (error && session->local_endpoint && socket.is_open()) {
        // The connected send failed (not connected, or the service refused an
        // earlier datagram): try once more with the address spelled out.
        const auto endpoint = *session->local_endpoint;
        result = co_await send_waiting(
            socket, asio::buffer(payload),
            [&socket, endpoint](const auto& b, std::error_code& ec) { socket.send_to(b, endpoint, 0, ec); },
            error);
        if (result == SendResult::cancelled)
            co_return false;
    }
    co_return true;
}

TaskBody DataPath::local_reader([[maybe_unused]] std::shared_ptr<DataPath> self, SessionPtr session)
{
    auto& socket = session->socket;
    int batch = 0;
    std::vector<std::string> spilled;
    for (;;) {
        // Yield before receiving, never while datagrams sit in the shared
        // batch: another reader would overwrite them.
        if (batch >= BATCH_BEFORE_YIELD) {
            batch = 0;
            const bool cancelled = co_await yield_to_loop();
            if (cancelled)
                co_return TaskEnd::normal;
        }
        std::error_code ec;
        const std::size_t count = reader_rx_.receive(socket.native_handle(), ec);
        if (would_block(ec)) {
            batch = 0;
            const bool readable = co_await wait_readable(socket);
            if (!readable)
                co_return TaskEnd::normal;
            continue;
        }
        if (ec) {
            if (!socket.is_open())
                co_return TaskEnd::normal;
            ++batch;
            continue;  // e.g. the service refused an earlier datagram
        }
        batch += static_cast<int>(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view payload = reader_rx_.datagram(i);
            if (payload.empty())
                continue;
            // A reader receives only while its session is in the table (the
            // sweep cancels it and closes its socket on removal), so touching
            // its own session is touching the remote's.
            session->last_seen = wall_now();
            auto header = upstream_header(prefixes_, use_v2_, session->remote);
            if (!header)
                continue;
            std::error_code send_ec;
            send_upstream_now(*header, payload, send_ec);
            if (!would_block(send_ec))
                continue;  // sent, or lost to a send error
            // The relay socket is full: keep the rest of the batch safe
            // from the other readers while this one waits.
            spilled.clear();
            for (std::size_t j = i; j < count; ++j)
                spilled.emplace_back(reader_rx_.datagram(j));
            for (const auto& datagram : spilled) {
                if (datagram.empty())
                    continue;
                auto h = upstream_header(prefixes_, use_v2_, session->remote);
                if (!h)
                    continue;
                const bool sent = co_await send_to_relay(*h, datagram);
                if (!sent)
                    co_return TaskEnd::cancelled;
            }
            break;
        }
    }
}

TaskBody DataPath::relay_to_local_loop()
{
    return relay_to_local_loop_(shared_from_this());
}

TaskBody DataPath::relay_to_local_loop_([[maybe_unused]] std::shared_ptr<DataPath> self)
{
    int batch = 0;
    for (;;) {
        if (config_.stop && config_.stop->is_set())
            co_return TaskEnd::cancelled;
        if (batch >= BATCH_BEFORE_YIELD) {
            batch = 0;
            const bool cancelled = co_await yield_to_loop();
            if (cancelled)
                co_return TaskEnd::normal;
        }
        std::error_code ec;
        std::size_t count;
        for (;;) {
            count = relay_rx_.receive(relay_sock_.native_handle(), ec);
            if (!would_block(ec))
                break;
            batch = 0;
            const bool readable = co_await wait_readable(relay_sock_);
            if (!readable)
                co_return TaskEnd::normal;
        }
        if (ec) {
            if (!relay_sock_.is_open())
                co_return TaskEnd::normal;
            ++batch;
            continue;
        }
        batch += static_cast<int>(count);
        // The batch belongs to this loop alone, so it may wait between its
        // datagrams; they are handled one at a time, in order. The flag is
        // looked at before each one after the first, as it would be before
        // each receive of a single datagram: the first is the one the
        // receive gave (checked just before it, or having ended the wait).
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0 && config_.stop && config_.stop->is_set())
                co_return TaskEnd::cancelled;
            if (relay_rx_.source_address(i) != relay_ip_)
                continue;
            const bool handled = co_await relay_datagram(relay_rx_.datagram(i));
            if (!handled)
                co_return TaskEnd::cancelled;
        }
    }
}

asio::awaitable<bool> DataPath::relay_datagram(std::string_view datagram)
{
    Downstream d = classify_downstream(datagram);
    if (d.switches_to_v2)
        use_v2_ = true;
    if (d.kind == Downstream::Kind::dropped)
        co_return true;
    const Remote remote = d.kind == Downstream::Kind::v2 ? d.remote : pseudo_remote;
    SessionPtr session;
    try {
        session = ensure_session_(remote);
    } catch (const std::exception&) {
        co_return true;  // no socket for this remote (e.g. out of descriptors)
    }
    const bool sent = co_await send_to_local(std::move(session), d.payload);
    co_return sent;
}

TaskBody DataPath::hello_loop()
{
    return hello_loop_(shared_from_this());
}

TaskBody DataPath::hello_loop_([[maybe_unused]] std::shared_ptr<DataPath> self)
{
    for (;;) {
        if (config_.stop && config_.stop->is_set())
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
    return gc_loop_(shared_from_this());
}

TaskBody DataPath::gc_loop_([[maybe_unused]] std::shared_ptr<DataPath> self)
{
    for (;;) {
        const bool slept = co_await sleep_for(config_.sweep_period);
        if (!slept)
            co_return TaskEnd::cancelled;
        sweep(wall_now());
    }
}

}  // namespace qm
