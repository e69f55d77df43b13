#include "engine/data_path/downstream.hpp"

#include "platform/socket_error.hpp"

#include <cstring>
#include <utility>

namespace qm {

DownstreamRules::DownstreamRules(const asio::ip::udp::endpoint& relay, bool proxy_header, bool& use_v2,
                                 SessionTable& table, LocalTarget& local, TrafficCounters& counters,
                                 const PeerFilter& filter)
    : relay_ip_(htonl(relay.address().to_v4().to_uint())),
      proxy_header_(proxy_header),
      public_address_{relay.address().to_v4().to_bytes(), relay.port()},
      use_v2_(use_v2),
      table_(table),
      local_(local),
      counters_(counters),
      filter_(filter)
{
}

std::optional<Downstream> DownstreamRules::accept(const sockaddr* source, std::string_view datagram)
{
    // Only the relay's IPv4 address counts; its port may be any.
    sockaddr_in in{};
    if (source && source->sa_family == AF_INET)
        std::memcpy(&in, source, sizeof in);
    if (!source || source->sa_family != AF_INET || in.sin_addr.s_addr != relay_ip_) {
        counters_.dropped_foreign.add();
        return std::nullopt;
    }
    const Downstream d = classify_downstream(datagram);
    if (d.switches_to_v2)
        use_v2_ = true;
    if (d.kind == Downstream::Kind::dropped) {
        counters_.dropped_malformed.add();
        return std::nullopt;
    }
    if (proxy_header_ && d.payload.size() + PROXY_V2_IPV4_SIZE > MAX_DATAGRAM) {
        counters_.dropped_send_failed.add();
        return std::nullopt;
    }
    return d;
}

void DownstreamRules::move_relay(const asio::ip::udp::endpoint& relay)
{
    relay_ip_ = htonl(relay.address().to_v4().to_uint());
    public_address_ = Remote{relay.address().to_v4().to_bytes(), relay.port()};
}

SessionPtr DownstreamRules::session_for(const Downstream& d, double now)
{
    const Remote& remote = d.kind == Downstream::Kind::v2 ? d.remote : pseudo_remote;
    if (SessionPtr session = table_.touched(remote, now))
        return session;
    if (refused(remote)) {
        counters_.dropped_denied.add();
        return nullptr;
    }
    std::error_code ec;
    SessionPtr session = table_.session_for(remote, now, ec);
    if (!session)
        counters_.dropped_no_session.add();  // e.g. out of descriptors
    return session;
}

bool DownstreamRules::refused(const Remote& remote) const
{
    if (remote == pseudo_remote || !filter_.refuses_anyone())
        return false;
    const std::uint32_t ip = std::uint32_t(remote.ip[0]) << 24 | std::uint32_t(remote.ip[1]) << 16 |
                             std::uint32_t(remote.ip[2]) << 8 | remote.ip[3];
    return filter_.refuses(ip);
}

DownstreamRules::LocalSend DownstreamRules::first_send(const Session& session) const
{
    if (session.connected)
        return LocalSend::connected;
    return local_.known() && session.socket.is_open() ? LocalSend::addressed : LocalSend::give_up;
}

DownstreamRules::LocalSend DownstreamRules::after_failure(const Session& session, LocalSend tried,
                                                          const std::error_code& error)
{
    if (tried != LocalSend::connected)
        return LocalSend::give_up;
    if (is_refused(error))
        counters_.local_refused.add();
    return local_.known() && session.socket.is_open() ? LocalSend::addressed : LocalSend::give_up;
}

void DownstreamRules::delivered(std::size_t bytes) const
{
    counters_.to_local_datagrams.add();
    counters_.to_local_bytes.add(bytes);
}

void DownstreamRules::delivered(Session& session, std::size_t bytes) const
{
    delivered(session, 1, bytes);
}

void DownstreamRules::delivered(Session& session, std::size_t datagrams, std::size_t bytes) const
{
    counters_.to_local_datagrams.add(datagrams);
    counters_.to_local_bytes.add(bytes);
    session.traffic.to_local_datagrams += datagrams;
    session.traffic.to_local_bytes += bytes;
    session.traffic_changed = true;
}

void DownstreamRules::give_up(SessionPtr session, std::string_view payload)
{
    const ProxyHeader header = header_for(*session);
    if (!local_.hold(std::move(session), header.view(), payload))
        counters_.dropped_send_failed.add();
}

}  // namespace qm
