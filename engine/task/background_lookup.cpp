#include "engine/task/background_lookup.hpp"

#include "platform/socket_error.hpp"
#include "platform/socket_headers.hpp"

#include <cstring>

namespace qm {

// The host's first IPv4 address; its first IPv6 address when it has no
// IPv4 address at all.
LocalAnswer resolve_local(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0 || found == nullptr) {
        LocalAnswer none;
        none.error = error != 0 ? lookup_error_text(error) : std::string();
        return none;
    }
    std::optional<asio::ip::udp::endpoint> v4, v6;
    for (const addrinfo* a = found; a && !v4; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            v4 = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), port);
        } else if (a->ai_family == AF_INET6 && !v6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            v6 = asio::ip::udp::endpoint(asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
        }
    }
    ::freeaddrinfo(found);
    return v4 ? v4 : v6;  // neither: no error, and no address either
}

BackgroundLookup::BackgroundLookup(LocalResolver resolver)
    : resolver_(resolver ? std::move(resolver) : LocalResolver(resolve_local))
{
}

void BackgroundLookup::start(const std::string& host, std::uint16_t port)
{
    call_.start([resolver = resolver_, host, port] { return resolver(host, port); });
}

bool BackgroundLookup::running() const
{
    return call_.running();
}

std::optional<BackgroundLookup::Outcome> BackgroundLookup::take()
{
    return call_.take();
}

}  // namespace qm
