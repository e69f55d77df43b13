/*
 * Asks the kernel which UDP offloads it takes on the relay socket, then sets the upstream queue
 * and the receive batch to match and returns the outcome as figures.
 */
#include "engine/data_path/relay_offload.hpp"

#include "engine/io/udp_offload.hpp"

#include <cerrno>

namespace qm {

std::optional<UdpOffloadFigures> ask_relay_offload(native_socket fd, bool wanted, bool receives_possible)
{
    if (!udp_offload_built())
        return std::nullopt;
    UdpOffloadFigures figures;
    if (!wanted) {
        // Both error fields stay 0 here, which alone would read as offloads in use, so readers
        // check this flag first.
        figures.off_by_setting = true;
        return figures;
    }
    figures.sends_refused = probe_segmented_sends(fd);
    figures.receives_refused = receives_possible ? enable_coalesced_receives(fd) : EOPNOTSUPP;
    return figures;
}

std::optional<UdpOffloadFigures> set_up_relay_offload(native_socket fd, bool wanted, UpstreamQueue& upstream,
                                                      ReceiveBatch& relay_rx)
{
    const auto figures = ask_relay_offload(fd, wanted);
    if (figures && !figures->off_by_setting) {
        upstream.set_segmented(figures->sends_refused == 0);
        if (figures->receives_refused == 0)
            relay_rx.take_coalesced();
    }
    return figures;
}

// Changes its own copy, so the receive result and the setting flag carry over.
UdpOffloadFigures sends_refused(UdpOffloadFigures figures, int error)
{
    figures.sends_refused = error;
    return figures;
}

}  // namespace qm
