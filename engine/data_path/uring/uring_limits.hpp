#pragma once

// The io_uring backend's sizes.

#include <cstddef>
#include <cstdint>

namespace qm::uring_limits {

// Entries of the submission queue; the completion queue has four times as
// many, and the kernel keeps what overflows.
inline constexpr unsigned RING_ENTRIES = 256;
// Buffers the kernel picks from, for the relay's receives and for the
// sessions'. Each holds the largest datagram (the relay's the largest
// coalesced receive), so none is ever truncated. With none free a receive
// ends (ENOBUFS) and is made again once one comes back, so there are more
// than the datagrams commonly in flight. The sessions' count bounds what is
// held on the way upstream: a datagram keeps its buffer until its send to
// the relay completed, and with no buffer free a session's receive pauses
// (the datagrams wait in its socket) until one comes back: at most 64
// datagrams (about 4 MiB) are held on their way up, the readiness path's
// queue bound. A buffer's first page is touched once the kernel picked it,
// so each buffer costs a page of resident memory: measured at 9,900
// sessions, 32 and 64 keep a session at about 806 B; 64 and 64 were a little
// faster at 820 B, 128 and 128 (871 B) and 256 and 256 (979 B) more so.
inline constexpr unsigned RELAY_BUFFERS = 32;
inline constexpr unsigned SESSION_BUFFERS = 64;
inline constexpr std::uint16_t RELAY_GROUP = 1;
inline constexpr std::uint16_t SESSION_GROUP = 2;
// Room in front of a session's received datagram for its frame header; a
// longer header moves the payload instead.
inline constexpr std::size_t FRAME_HEADROOM = 128;
// Sends (messages, toward the relay) handed to the ring at once for one
// socket.
inline constexpr std::size_t BATCH = 64;
// Rounds of one turn before the loop gets a turn of its own.
inline constexpr int TURN_ROUNDS = 8;

}  // namespace qm::uring_limits
