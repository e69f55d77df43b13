#pragma once

// Looks a host name up on a thread of its own (background_call.hpp), so that
// a slow resolver never holds up the loop.

#include "engine/task/background_call.hpp"

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// What a lookup found: the host's address, or none and why (the
// resolver's own words, "Name or service not known"; empty when it gave
// none).
struct LocalAnswer {
    LocalAnswer() = default;
    LocalAnswer(std::optional<asio::ip::udp::endpoint> found) : endpoint(std::move(found)) {}
    LocalAnswer(std::nullopt_t) {}

    std::optional<asio::ip::udp::endpoint> endpoint;
    std::string error;
};

// Gives a host's address for a port, or nothing when the name does not
// resolve. Runs on the lookup's own thread and may block.
using LocalResolver = std::function<LocalAnswer(const std::string& host, std::uint16_t port)>;

// The system's resolver: the host's first IPv4 address, or its first IPv6
// address when it has no IPv4 one.
LocalAnswer resolve_local(const std::string& host, std::uint16_t port);

class BackgroundLookup {
public:
    // `resolver` empty: the system's (resolve_local).
    explicit BackgroundLookup(LocalResolver resolver = {});

    // Starts looking up the host's address unless a lookup is running.
    void start(const std::string& host, std::uint16_t port);
    bool running() const;

    // A finished lookup's outcome, once: an endpoint, or none when the name
    // did not resolve, and then why. Nothing while running or when already
    // taken.
    using Outcome = LocalAnswer;
    std::optional<Outcome> take();

private:
    BackgroundCall<Outcome> call_;
    LocalResolver resolver_;
};

}  // namespace qm
