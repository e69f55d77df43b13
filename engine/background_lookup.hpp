#pragma once

// Looks a host name up on a thread of its own, so that a slow resolver never
// holds up the loop. The loop collects the result when it next looks; the
// thread never touches the loop, so a lookup may outlive its run (not the
// program: see lookup_threads.hpp).

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm {

class BackgroundLookup {
public:
    BackgroundLookup();

    // Starts looking up the host's address unless a lookup is running: its
    // first IPv4 address, or its first IPv6 address when it has no IPv4 one.
    void start(const std::string& host, std::uint16_t port);
    bool running() const;

    // A finished lookup's outcome, once: an endpoint, or nullopt when the
    // name did not resolve. Nothing while running or when already taken.
    struct Outcome {
        std::optional<asio::ip::udp::endpoint> endpoint;
    };
    std::optional<Outcome> take();

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

}  // namespace qm
