#pragma once

// Receives every datagram waiting on a socket, up to a fixed number, in one
// system call (recvmmsg; one recvfrom each where the system has no batch
// call). One call both takes the datagrams and tells that the socket is
// drained (fewer than `capacity` came back), so a busy loop pays no extra
// call to learn it must wait.
//
// With coalesced receives taken (a socket with UDP_GRO on), one message may
// hold a run of datagrams from one sender; the batch splits it by its
// segment size, so that every index is still one datagram, with the
// message's sender.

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

    // Splits coalesced receives from now on (the socket's UDP_GRO is the
    // caller's to turn on). Every slot then takes a whole coalesced receive.
    void take_coalesced();
    bool takes_coalesced() const { return coalesced_; }

    // Takes what is waiting without blocking, at most `limit` messages (the
    // capacity when larger). Returns how many datagrams came, which is more
    // than the messages where some were coalesced, so a count below the
    // limit still means the socket is drained; 0 with would_block when none
    // was waiting, 0 with the error otherwise. A coalesced receive cut short
    // by its slot is dropped whole (see truncated()).
    std::size_t receive(native_socket fd, std::error_code& ec, std::size_t limit = SIZE_MAX);

    std::size_t capacity() const { return batch_.capacity(); }
    // Coalesced receives the last call dropped because they were cut.
    std::size_t truncated() const { return truncated_; }

    std::string_view datagram(std::size_t i) const
    {
        if (!coalesced_)
            return {storage_.get() + i * slot_size_, batch_.length(i)};
        return {storage_.get() + pieces_[i].offset, pieces_[i].size};
    }
    // The sender's address family, its IPv4 address (network order; 0 for
    // another family), its IPv6 address (zeros for another family) and its
    // port (host order; the port sits at the same place in both families).
    sa_family_t source_family(std::size_t i) const { return source_in6(i).sin6_family; }
    in_addr_t source_address(std::size_t i) const
    {
        sockaddr_in v4{};
        if (source_in6(i).sin6_family == AF_INET)
            std::memcpy(&v4, &source_in6(i), sizeof v4);
        return v4.sin_addr.s_addr;
    }
    in6_addr source_address6(std::size_t i) const
    {
        return source_in6(i).sin6_family == AF_INET6 ? source_in6(i).sin6_addr : in6_addr{};
    }
    in_port_t source_port(std::size_t i) const { return ntohs(source_in6(i).sin6_port); }
    // The sender's address as the system gave it, in its own family.
    const sockaddr* source(std::size_t i) const { return reinterpret_cast<const sockaddr*>(&source_in6(i)); }

private:
    // One datagram of a split receive: where its bytes are, and the slot it
    // came in (whose sender it has).
    struct Piece {
        std::size_t offset;
        std::size_t size;
        std::size_t slot;
    };
    const sockaddr_in6& source_in6(std::size_t i) const { return sources_[coalesced_ ? pieces_[i].slot : i]; }
    std::size_t split(std::size_t messages);

    std::size_t slot_size_;
    // Left uninitialised: a slot's pages become resident only when a large
    // datagram is written into them.
    std::unique_ptr<char[]> storage_;
    std::vector<sockaddr_in6> sources_;  // room for either family
    MessageBatch batch_;
    bool coalesced_ = false;
    std::vector<Piece> pieces_;
    std::size_t truncated_ = 0;
};

}  // namespace qm
