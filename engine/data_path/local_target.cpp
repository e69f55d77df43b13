#include "engine/data_path/local_target.hpp"

#include "engine/data_path/session_table.hpp"
#include "engine/run/warning_texts.hpp"
#include "engine/task/clock.hpp"

#include <chrono>
#include <cstring>
#include <utility>

namespace qm {

using asio::ip::udp;

namespace {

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

LocalTarget::LocalTarget(const asio::any_io_executor& executor, std::string host, std::uint16_t port,
                         LocalResolver resolve, double refresh_sec, bool per_ip_sources, SessionTable& table,
                         TrafficCounters& counters, StatusSink push)
    : timer_(executor),
      host_(std::move(host)),
      port_(port),
      refresh_sec_(refresh_sec),
      table_(table),
      counters_(counters),
      push_(std::move(push)),
      per_ip_sources_(per_ip_sources),
      lookup_(std::move(resolve))
{
    std::error_code ec;
    const auto address = asio::ip::make_address(host_, ec);
    if (!ec)
        set_endpoint(udp::endpoint(address, port_));
}

udp LocalTarget::protocol() const
{
    return endpoint_ ? endpoint_->protocol() : udp::v4();
}

void LocalTarget::set_endpoint(const udp::endpoint& endpoint)
{
    endpoint_ = endpoint;
    ip_ = 0;
    ip6_ = {};
    if (endpoint.address().is_v4()) {
        ip_ = htonl(endpoint.address().to_v4().to_uint());
        if (is_loopback_v4(ntohl(ip_)))
            sources_.set_service(ntohl(ip_));
    } else {
        const auto bytes = endpoint.address().to_v6().to_bytes();
        std::memcpy(&ip6_, bytes.data(), sizeof ip6_);
    }
    port_host_ = endpoint.port();
}

bool LocalTarget::is_from(const sockaddr* source) const
{
    if (!endpoint_ || !source)
        return false;
    if (source->sa_family == AF_INET && endpoint_->address().is_v4()) {
        sockaddr_in in{};
        std::memcpy(&in, source, sizeof in);
        return ntohs(in.sin_port) == port_host_ && in.sin_addr.s_addr == ip_;
    }
    if (source->sa_family == AF_INET6 && endpoint_->address().is_v6()) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, source, sizeof in6);
        return ntohs(in6.sin6_port) == port_host_ && std::memcmp(&in6.sin6_addr, &ip6_, sizeof ip6_) == 0;
    }
    return false;
}

bool LocalTarget::own_sources() const
{
    return per_ip_sources_ && !sources_refused_ && endpoint_ && endpoint_->address().is_v4() &&
           is_loopback_v4(ntohl(ip_));
}

asio::ip::address LocalTarget::claim_source(Session& session)
{
    release_source(session);
    if (session.remote == pseudo_remote || !own_sources()) {
        if (protocol() == udp::v6())
            return asio::ip::address_v6::any();
        return asio::ip::address_v4::any();
    }
    session.source = sources_.claim(ntohl(session.ip));
    return asio::ip::address_v4(session.source);
}

void LocalTarget::release_source(Session& session)
{
    if (session.source == 0)
        return;
    sources_.release(ntohl(session.ip));
    session.source = 0;
}

void LocalTarget::refuse_sources(Session& session, const std::error_code& ec)
{
    release_source(session);
    if (sources_refused_)
        return;
    sources_refused_ = true;
    // An error number the figures can name on every system.
    const std::error_condition condition = ec.default_error_condition();
    counters_.record_peer_source_refused(condition.category() == std::generic_category() ? condition.value()
                                                                                         : ec.value());
}

bool LocalTarget::source_fits(const Session& session) const
{
    if (session.remote == pseudo_remote || !own_sources())
        return session.source == 0;
    return session.source != 0 && session.source == sources_.held(ntohl(session.ip));
}

void LocalTarget::attach(Session& session)
{
    if (endpoint_)
        connect(session);
    else if (!lookup_started_)
        poll_lookup();
}

void LocalTarget::connect(Session& session)
{
    std::error_code ec;
    session.socket.connect(*endpoint_, ec);
    session.connected = !ec;
}

void LocalTarget::poll_lookup()
{
    if (closed_)
        return;
    if (!lookup_started_) {
        lookup_started_ = true;
        lookup_.start(host_, port_);
    }
    if (auto outcome = lookup_.take()) {
        first_lookup_done_ = true;
        if (outcome->endpoint) {
            const bool changed = !endpoint_ || *endpoint_ != *outcome->endpoint;
            set_endpoint(*outcome->endpoint);
            const udp protocol = outcome->endpoint->protocol();
            for (auto& session : table_.snapshot()) {
                std::error_code ec;
                const auto bound = session->socket.local_endpoint(ec);
                // A socket of the other family cannot reach the service:
                // the session moves to a fresh one (its place kept).
                // Likewise a socket bound otherwise than a new one would be:
                // a name that comes to mean loopback gives each remote IP its
                // own source, one that leaves it the shared one.
                if (!ec && (bound.protocol() != protocol || !source_fits(*session))) {
                    table_.reopen(session);
                } else if (!session->connected || changed) {
                    connect(*session);
                    // Connected, the socket has the source address the
                    // service sees: its peer is told where it is now.
                    if (!ec && session->socket.local_endpoint(ec) != bound)
                        table_.readdressed(*session);
                }
            }
        }
        if (outcome->endpoint)
            end_unresolved();
        else
            warn_unresolved(outcome->error);
        send_held();
        // Looked up again later: a name may come to resolve, or to mean
        // another address.
        schedule_poll(outcome->endpoint ? refresh_sec_ : LOOKUP_RETRY_SEC);
        return;
    }
    if (!lookup_.running())
        lookup_.start(host_, port_);
    schedule_poll(LOOKUP_POLL_SEC);
}

void LocalTarget::schedule_poll(double seconds)
{
    timer_.expires_after(seconds_to_duration(seconds));
    timer_.async_wait([this, owner = owner_](const std::error_code& ec) {
        if (ec)
            return;
        if (auto keep = owner.lock())
            poll_lookup();
    });
}

void LocalTarget::warn_unresolved(const std::string& error)
{
    const std::string reason = error.empty() ? std::string(engine_text::LOCAL_HOST_HAS_NO_ADDRESS) : error;
    // Said when it starts, and again only when the lookup's error changes.
    if (!unresolved_since_.empty() && reason == unresolved_error_)
        return;
    if (unresolved_since_.empty())
        unresolved_since_ = local_hms();
    unresolved_error_ = reason;
    if (push_)
        push_(WarningEvent{Trouble::local_host, true, engine_text::local_host_unresolved(host_, reason),
                           unresolved_since_});
}

void LocalTarget::end_unresolved()
{
    if (unresolved_since_.empty())
        return;
    if (push_)
        push_(WarningEvent{Trouble::local_host, false,
                           engine_text::local_host_resolved(host_, endpoint_->address().to_string()),
                           unresolved_since_});
    unresolved_since_.clear();
    unresolved_error_.clear();
}

void LocalTarget::send_held()
{
    for (const auto& held : held_) {
        std::error_code ec;
        // The remote's session as it is now: it may have had a fresh socket
        // for the service's address family meanwhile.
        const SessionPtr* now = table_.find(held.session->remote);
        const SessionPtr& session = now ? *now : held.session;
        if (endpoint_ && session->socket.is_open())
            session->socket.send_to(asio::buffer(held.datagram), *endpoint_, 0, ec);
        else
            ec = asio::error::host_not_found;
        if (ec) {
            counters_.dropped_send_failed.add();
            continue;
        }
        counters_.to_local_datagrams.add();
        counters_.to_local_bytes.add(held.payload_size);
    }
    std::vector<HeldDatagram>().swap(held_);
    held_bytes_ = 0;
}

bool LocalTarget::hold(SessionPtr session, std::string_view header, std::string_view payload)
{
    if (endpoint_ || first_lookup_done_ || !session->socket.is_open() || held_.size() >= MAX_HELD_DATAGRAMS ||
        held_bytes_ + payload.size() > MAX_HELD_BYTES)
        return false;
    std::string datagram;
    datagram.reserve(header.size() + payload.size());
    datagram.append(header).append(payload);
    held_.push_back({std::move(session), std::move(datagram), payload.size()});
    held_bytes_ += payload.size();
    return true;
}

void LocalTarget::close()
{
    closed_ = true;
    timer_.cancel();
    held_.clear();
}

}  // namespace qm
