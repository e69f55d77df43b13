#pragma once

// The io_uring backend's sizes.

#include <cstddef>
#include <cstdint>

namespace qm::uring_limits {

// Entries of the submission queue; the completion queue has four times as
// many, and the kernel keeps what overflows.
inline constexpr unsigned RING_ENTRIES = 256;
// Buffers the kernel picks from, for the relay's receives and for the
// sessions'. Each holds the largest datagram, so none is ever truncated. The
// sessions' count bounds what is held on the way upstream: a datagram keeps
// its buffer until its send to the relay completed, and with no buffer free a
// session's receive pauses (the datagrams wait in its socket) until one comes
// back: at most 32 datagrams (about 2 MiB) are held on their way up, against
// the readiness path's queue bound of 4 MiB. Few buffers also keep the pages
// they touch few (measured: more buffers cost resident memory, not speed).
inline constexpr unsigned RELAY_BUFFERS = 32;
inline constexpr unsigned SESSION_BUFFERS = 32;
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
