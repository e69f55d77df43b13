#include "engine/data_path/data_path_parts.hpp"

#include <cstring>
#include <utility>

// The local target: the local service's address (a literal at once, a name
// through a lookup beside the loop, looked up again from time to time), which
// senders count as the service, and the datagrams held for it until its name
// first resolves.

namespace qm {

using asio::ip::udp;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using namespace data_path_parts;

namespace {

// How often a pending lookup of the local host is looked at.
constexpr double LOOKUP_POLL_SEC = 0.02;
// A name that did not resolve is tried again after this long.
constexpr double LOOKUP_RETRY_SEC = 1.0;
// What is held for the local service until its name first resolves.
constexpr std::size_t MAX_HELD_DATAGRAMS = 256;
constexpr std::size_t MAX_HELD_BYTES = 1u << 20;

}  // namespace

void DataPath::connect_session(Session& session)
{
    std::error_code ec;
    session.socket.connect(*local_endpoint_, ec);
    session.connected = !ec;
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
        schedule_lookup_poll(outcome->endpoint ? config_.local_lookup_refresh : LOOKUP_RETRY_SEC);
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

bool DataPath::hold_for_local(SessionPtr session, std::string_view payload)
{
    if (local_endpoint_ || first_lookup_done_ || !session->socket.is_open() || held_.size() >= MAX_HELD_DATAGRAMS ||
        held_bytes_ + payload.size() > MAX_HELD_BYTES)
        return false;
    held_.push_back({std::move(session), std::string(payload)});
    held_bytes_ += payload.size();
    return true;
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

}  // namespace qm
