#pragma once

// Downstream, relay to sessions: the rules every backend applies to each
// datagram from the relay socket, and to each send of its payload toward the
// local service. The backends differ only in how they receive and send. Its
// pair is upstream.hpp.

#include "engine/data_path/local_target.hpp"
#include "engine/data_path/session_table.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "engine/formats/datagram_formats.hpp"
#include "engine/formats/proxy_header.hpp"
#include "platform/socket_headers.hpp"
#include "settings/peer_lists.hpp"

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace qm {

class DownstreamRules {
public:
    // `filter` is the path's, read at each new remote; it may be replaced
    // between datagrams. `relay` is also the tunnel's public address, which
    // the PROXY header (`proxy_header`) names as destination.
    DownstreamRules(const asio::ip::udp::endpoint& relay, bool proxy_header, bool& use_v2, SessionTable& table,
                    LocalTarget& local, TrafficCounters& counters, const PeerFilter& filter);

    // A datagram from the relay socket, checked and classified: nothing when
    // it is dropped (from another host than the relay, malformed or empty;
    // a payload that no longer fits one datagram with the PROXY header in
    // front, counted as a failed send; each counted). A valid v2 datagram switches the upstream framing first, also
    // when its payload is empty.
    std::optional<Downstream> accept(const sockaddr* source, std::string_view datagram);

    // The relay moved: datagrams count from its new address, which is the
    // tunnel's public address from now on.
    void move_relay(const asio::ip::udp::endpoint& relay);

    // The datagram's session, opened when it has none (and touched); null,
    // counted, when the filter refuses a remote that has none, or when no
    // socket could be had for it. An open session is never asked about: the
    // filter costs nothing per datagram once a remote has its session.
    SessionPtr session_for(const Downstream& d, double now);

    // Whether the filter refuses the remote. The pseudo remote, which stands
    // for datagrams without a remote address, never is.
    bool refused(const Remote& remote) const;

    // How a payload goes to the local service.
    enum class LocalSend {
        connected,  // a connected send on the session's socket
        addressed,  // from the session's socket to the service's address
        give_up,    // not at all: held until the name resolves, or dropped
    };
    // The first way to try.
    LocalSend first_send(const Session& session) const;
    // After a send the way `tried` failed with `error`: the next way. A
    // connected send that fails (the service refused an earlier datagram)
    // goes once more with the address spelled out.
    LocalSend after_failure(const Session& session, LocalSend tried, const std::error_code& error);
    // What goes in front of each payload to the session's service: the
    // PROXY header for its remote, or nothing (size 0). Made for each
    // datagram, so that a session keeps none.
    bool adds_header() const { return proxy_header_; }
    ProxyHeader header_for(const Session& session) const
    {
        return proxy_header_ ? proxy_v2_header(session.remote, public_address_) : ProxyHeader{};
    }
    // The payload reached the service's socket, through the session's
    // socket (counted for its peer too) or one whose session has closed;
    // the header is not counted.
    void delivered(Session& session, std::size_t bytes) const;
    void delivered(Session& session, std::size_t datagrams, std::size_t bytes) const;
    void delivered(std::size_t bytes) const;
    // No way is left: held for the service until its name first resolves,
    // else dropped (counted).
    void give_up(SessionPtr session, std::string_view payload);

    const LocalTarget& local() const { return local_; }

private:
    in_addr_t relay_ip_;  // network order
    bool proxy_header_;
    Remote public_address_;
    bool& use_v2_;
    SessionTable& table_;
    LocalTarget& local_;
    TrafficCounters& counters_;
    const PeerFilter& filter_;
};

}  // namespace qm
