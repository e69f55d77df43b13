#include "engine/data_path/readiness/readiness_backend.hpp"

#include "engine/data_path/readiness/per_socket_backend.hpp"
#include "engine/data_path/readiness/readiness_set.hpp"
#include "engine/data_path/readiness/ready_set_backend.hpp"

#include <system_error>
#include <utility>

// The readiness backends made and closed.

namespace qm {

using asio::ip::udp;

namespace {

sockaddr_in to_sockaddr(const udp::endpoint& endpoint)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
    out.sin_port = htons(endpoint.port());
    return out;
}

}  // namespace

std::unique_ptr<PathBackend> make_readiness_backend(PathParts parts, SessionWaits waits)
{
    if (waits == SessionWaits::readiness_set && ReadinessSet::available()) {
        try {
            auto set = std::make_unique<ReadinessSet>(parts.executor);
            return std::make_unique<ReadySetBackend>(std::move(parts), std::move(set));
        } catch (const std::system_error&) {
            // No set to be had: each socket is waited for on its own.
        }
    }
    return std::make_unique<PerSocketBackend>(std::move(parts));
}

ReadinessBackend::ReadinessBackend(PathParts parts)
    : parts_(std::move(parts)),
      session_rx_(SESSION_RECEIVE_BATCH, MAX_DATAGRAM),
      relay_rx_(RELAY_RECEIVE_BATCH, MAX_DATAGRAM),
      local_tx_(RELAY_RECEIVE_BATCH),
      upstream_(to_sockaddr(parts_.relay_addr)),
      upstream_room_(parts_.executor, asio::steady_timer::time_point::max())
{
}

ReadinessBackend::~ReadinessBackend() = default;

void ReadinessBackend::close()
{
    closed_ = true;
    upstream_.clear();
    upstream_room_.cancel();
}

}  // namespace qm
