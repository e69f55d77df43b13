#pragma once

// The relay socket's UDP offloads on the readiness backend: runs of
// equal-size datagrams toward the relay go as segmented sends (the upstream
// queue's), and what the relay sends may come coalesced, split again by the
// relay reader's batch. What the kernel refuses is left off; the figures say
// which, and why.

#include "engine/data_path/traffic_counters.hpp"
#include "engine/data_path/upstream_queue.hpp"
#include "engine/io/receive_batch.hpp"
#include "platform/socket_headers.hpp"

#include <optional>

namespace qm {

// What the kernel takes on `fd` when `wanted` (off: neither is asked for):
// segmented sends probed, coalesced receives turned on unless
// `receives_possible` is false (then refused as EOPNOTSUPP). Nothing where
// the build has no offloads at all. Each backend then uses what was taken.
std::optional<UdpOffloadFigures> ask_relay_offload(native_socket fd, bool wanted, bool receives_possible = true);

// The readiness backends' set-up: asked for, and handed to the upstream
// queue and the relay's receive batch.
std::optional<UdpOffloadFigures> set_up_relay_offload(native_socket fd, bool wanted, UpstreamQueue& upstream,
                                                      ReceiveBatch& relay_rx);

// The figures once a segmented send toward the relay was refused with
// `error` at run time (the queue has turned them off by itself).
UdpOffloadFigures sends_refused(UdpOffloadFigures figures, int error);

}  // namespace qm
