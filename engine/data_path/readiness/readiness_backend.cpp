#include "engine/data_path/readiness/readiness_backend.hpp"

#include "engine/data_path/readiness/per_socket_backend.hpp"
#include "engine/data_path/readiness/readiness_set.hpp"
#include "engine/data_path/readiness/ready_set_backend.hpp"
#include "engine/data_path/relay_offload.hpp"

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

namespace {

std::unique_ptr<ReadinessBackend> make_waits(PathParts parts, SessionWaits waits)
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

}  // namespace

std::unique_ptr<PathBackend> make_readiness_backend(PathParts parts, SessionWaits waits, bool udp_offload)
{
    auto backend = make_waits(std::move(parts), waits);
    backend->set_up_offload(udp_offload);
    return backend;
}

void ReadinessBackend::set_up_offload(bool wanted)
{
    if (const auto offload = set_up_relay_offload(parts_.relay_sock.native_handle(), wanted, upstream_, relay_rx_))
        parts_.counters.record_udp_offload(*offload);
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

void ReadinessBackend::move_relay(const udp::endpoint& relay)
{
    upstream_.set_destination(to_sockaddr(relay));
}

void ReadinessBackend::close()
{
    closed_ = true;
    upstream_.clear();
    upstream_room_.cancel();
}

}  // namespace qm
