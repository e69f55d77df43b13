#pragma once

// The local service the sessions talk to: its address (a literal at once, a
// name through a lookup beside the loop that never holds it up, looked up
// again from time to time), which senders count as the service, and the
// datagrams held for it until its name first resolves.

#include "engine/data_path/peer_sources.hpp"
#include "engine/data_path/session.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "engine/run/status_events.hpp"
#include "engine/task/background_lookup.hpp"
#include "platform/socket_headers.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class SessionTable;

class LocalTarget {
public:
    // A host name that does not resolve is a warning told to `push` (when
    // set), until it resolves.
    LocalTarget(const asio::any_io_executor& executor, std::string host, std::uint16_t port, LocalResolver resolve,
                double refresh_sec, bool per_ip_sources, SessionTable& table, TrafficCounters& counters,
                StatusSink push = {});
    LocalTarget(const LocalTarget&) = delete;
    LocalTarget& operator=(const LocalTarget&) = delete;

    // Held by the lookup's timer while it waits.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    bool known() const { return endpoint_.has_value(); }
    const asio::ip::udp::endpoint& endpoint() const { return *endpoint_; }
    // The family a session socket is opened in: the service's; IPv4 while a
    // name is not resolved yet.
    asio::ip::udp protocol() const;

    // Whether a datagram from `source` comes from the service: its address
    // and port, in its family. Every datagram is checked, also on a connected
    // socket: a connect does not take back what others sent before it.
    bool is_from(const sockaddr* source) const;

    // A new session: connected when the address is known, else the first
    // lookup started (the session then stays unconnected, and counts only
    // the service's datagrams once the address is known).
    void attach(Session& session);

    // The address a session's socket binds to (port 0: each session its own
    // port). Where the service is on IPv4 loopback and sources are per IP,
    // a remote's session gets its IP's own address in 127.0.0.0/8, claimed
    // for it (session.source); the pseudo remote's session, and every
    // session otherwise, gets the any address of the service's family.
    asio::ip::address claim_source(Session& session);
    // Gives the session's own address back (its socket closed, or it never
    // bound); nothing when it holds none.
    void release_source(Session& session);
    // The system refused a bind to the session's own address: it and every
    // session after it share the one source for the rest of the run, and the
    // figures say why, once.
    void refuse_sources(Session& session, const std::error_code& ec);
    // Whether the session's socket is bound as a new one would be now (the
    // service may have come to resolve to loopback, or away from it).
    bool source_fits(const Session& session) const;

    // Held for the service until its name first resolves, with `header` in
    // front of the payload; false when nothing more may be held (or need be:
    // the address is known, or did not resolve).
    bool hold(SessionPtr session, std::string_view header, std::string_view payload);

    void close();

private:
    void set_endpoint(const asio::ip::udp::endpoint& endpoint);
    bool own_sources() const;
    void connect(Session& session);
    void poll_lookup();
    void schedule_poll(double seconds);
    void send_held();
    void warn_unresolved(const std::string& error);
    void end_unresolved();

    asio::steady_timer timer_;
    std::string host_;
    std::uint16_t port_;
    double refresh_sec_;
    SessionTable& table_;
    TrafficCounters& counters_;
    std::weak_ptr<void> owner_;
    StatusSink push_;
    // While the name does not resolve: since when (local time), and the
    // lookup's error as last said.
    std::string unresolved_since_;
    std::string unresolved_error_;

    std::optional<asio::ip::udp::endpoint> endpoint_;
    in_addr_t ip_ = 0;  // network order (IPv4)
    in6_addr ip6_{};    // (IPv6)
    std::uint16_t port_host_ = 0;
    bool per_ip_sources_;
    bool sources_refused_ = false;
    PeerSources sources_;
    BackgroundLookup lookup_;
    bool lookup_started_ = false;
    bool first_lookup_done_ = false;
    bool closed_ = false;
    // Datagrams that came before the first lookup result; sent in order once
    // it comes, dropped if the name does not resolve.
    struct HeldDatagram {
        SessionPtr session;
        std::string datagram;  // the header, then the payload
        std::size_t payload_size;
    };
    std::vector<HeldDatagram> held_;
    std::size_t held_bytes_ = 0;
};

}  // namespace qm
