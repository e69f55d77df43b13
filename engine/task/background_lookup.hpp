#pragma once

// Looks a host name up on a thread of its own, so that a slow resolver never
// holds up the loop. The loop collects the result when it next looks; the
// thread never touches the loop, so a lookup may outlive its run (not the
// program: see lookup_threads.hpp).

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// Gives a host's address for a port, or nothing when the name does not
// resolve. Runs on the lookup's own thread and may block.
using LocalResolver =
    std::function<std::optional<asio::ip::udp::endpoint>(const std::string& host, std::uint16_t port)>;

// The system's resolver: the host's first IPv4 address, or its first IPv6
// address when it has no IPv4 one.
std::optional<asio::ip::udp::endpoint> resolve_local(const std::string& host, std::uint16_t port);

class BackgroundLookup {
public:
    // `resolver` empty: the system's (resolve_local).
    explicit BackgroundLookup(LocalResolver resolver = {});

    // Starts looking up the host's address unless a lookup is running.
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
    LocalResolver resolver_;
};

}  // namespace qm
