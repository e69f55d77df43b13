#pragma once

// Receives every datagram waiting on a socket, up to a fixed number, in one
// system call (recvmmsg; one recvfrom each where the system has no batch
// call). One call both takes the datagrams and tells that the socket is
// drained (fewer than `capacity` came back), so a busy loop pays no extra
// call to learn it must wait.

#include "engine/io/message_batch.hpp"
#include "platform/socket_headers.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm {

class ReceiveBatch {
public:
    // Each slot takes a whole datagram of up to `slot_size` bytes.
    ReceiveBatch(std::size_t capacity, std::size_t slot_size);

    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // Takes what is waiting without blocking, at most `limit` datagrams (the
    // capacity when larger). Returns how many came; 0 with would_block when
    // none was waiting, 0 with the error otherwise.
    std::size_t receive(native_socket fd, std::error_code& ec, std::size_t limit = SIZE_MAX);

    std::size_t capacity() const { return batch_.capacity(); }
    std::string_view datagram(std::size_t i) const;
    // The sender's address family, its IPv4 address (network order; 0 for
    // another family), its IPv6 address (zeros for another family) and its
    // port (host order; the port sits at the same place in both families).
    sa_family_t source_family(std::size_t i) const { return sources_[i].sin6_family; }
    in_addr_t source_address(std::size_t i) const
    {
        sockaddr_in v4{};
        if (sources_[i].sin6_family == AF_INET)
            std::memcpy(&v4, &sources_[i], sizeof v4);
        return v4.sin_addr.s_addr;
    }
    in6_addr source_address6(std::size_t i) const
    {
        return sources_[i].sin6_family == AF_INET6 ? sources_[i].sin6_addr : in6_addr{};
    }
    in_port_t source_port(std::size_t i) const { return ntohs(sources_[i].sin6_port); }
    // The sender's address as the system gave it, in its own family.
    const sockaddr* source(std::size_t i) const { return reinterpret_cast<const sockaddr*>(&sources_[i]); }

private:
    std::size_t slot_size_;
    // Left uninitialised: a slot's pages become resident only when a large
    // datagram is written into them.
    std::unique_ptr<char[]> storage_;
    std::vector<sockaddr_in6> sources_;  // room for either family
    MessageBatch batch_;
};

}  // namespace qm
