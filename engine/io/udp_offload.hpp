#pragma once

// UDP's batching offloads on one socket: segmented sends (a run of
// equal-size datagrams to one address handed to the kernel as one message,
// which it cuts into its datagrams: UDP_SEGMENT on Linux) and coalesced
// receives (a run of datagrams from one sender taken in as one message with
// its segment size: UDP_GRO). Both are asked of the kernel, which may refuse
// either (an old kernel, a container network or a device that cannot do
// them); the answer is an error number, so that the caller can say why it
// sends and receives one datagram per message instead.

#include "platform/socket_headers.hpp"

#include <cstddef>

namespace qm {

// The kernel's limits on one segmented message: at most MAX_SEGMENTS
// datagrams (newer kernels take more, older ones no more than this), all
// within what one IPv4 datagram may carry.
inline constexpr std::size_t MAX_SEGMENTS = 64;
inline constexpr std::size_t MAX_SEGMENTED_BYTES = 65507;
// The largest segment sent segmented. A segment must fit the route's MTU or
// the kernel refuses the whole message; this one fits an Ethernet link's
// 1,500 bytes (less the IPv4 and UDP headers). Larger datagrams go one per
// message, as the link would fragment them anyway.
inline constexpr std::size_t MAX_SEGMENT_SIZE = 1472;
// A coalesced receive can hold up to this many bytes: its buffer must take
// them all, or the receive is cut.
inline constexpr std::size_t MAX_COALESCED_BYTES = 65536;

// Whether this build can ask for the offloads at all (false: the answers
// below are ENOPROTOOPT, and nothing was refused by a kernel).
bool udp_offload_built();

// 0 when the kernel takes segmented sends on `fd`; the error number
// otherwise. Changes nothing on the socket.
int probe_segmented_sends(native_socket fd);

// Turns coalesced receives on for `fd`: 0 when the kernel took it, the error
// number otherwise.
int enable_coalesced_receives(native_socket fd);

// A segmented send's failure that means the kernel or the device cannot do
// them (rather than that this one message could not go): the datagrams go
// one per message from then on.
bool is_segmentation_refusal(int error);

}  // namespace qm
