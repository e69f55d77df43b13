#pragma once

// What the tunnel can tell about its relay besides the traffic: whether the
// relay refuses what is sent to it (ICMP port unreachable, read from the
// relay socket's error queue) and whether the run's latest lookup of the
// relay failed. While either holds, one warning (Trouble::relay) says so; it
// ends once a HELLO has gone a whole interval without a refusal and the
// lookup has answered again. Loop thread.

#include "engine/run/status_events.hpp"
#include "platform/socket_headers.hpp"

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

class RelayWatch {
public:
    RelayWatch(native_socket relay_fd, const asio::ip::udp::endpoint& relay, StatusSink push);

    // Counts the refusals reported so far, emptying the socket's error
    // queue (which also clears the refusal that the next receive or send
    // would have failed with). Cheap when there are none.
    void take();

    // Just before each HELLO: the refusals that came since the last one
    // decide whether the relay refuses.
    void hello_due();

    // The relay moved: refusals of the old address no longer count, and the
    // new address starts as not refusing (said at the next HELLO or lookup
    // answer).
    void move(const asio::ip::udp::endpoint& relay);

    // The latest lookup of the relay failed (`why`), or answered.
    void lookup_failed(const std::string& why);
    void lookup_answered();

    // Whether the warning holds now (for tests).
    bool holds() const { return !message_.empty(); }

private:
    // Pushes the warning's start, a change of its text, or its end; nothing
    // when none of them happened.
    void report();

    native_socket fd_;
    asio::ip::udp::endpoint relay_;
    std::uint32_t relay_ip_ = 0;  // network order
    StatusSink push_;
    std::size_t refused_since_hello_ = 0;
    bool refusing_ = false;
    std::optional<std::string> lookup_error_;
    bool held_refusal_ = false;  // what the warning said last
    bool held_lookup_error_ = false;
    std::string message_;  // the warning's text while it holds; empty otherwise
    std::string since_;
};

}  // namespace qm
