#include "engine/data_path/relay_offload.hpp"

#include "engine/io/udp_offload.hpp"

namespace qm {

std::optional<UdpOffloadFigures> set_up_relay_offload(native_socket fd, bool wanted, UpstreamQueue& upstream,
                                                      ReceiveBatch& relay_rx)
{
    if (!udp_offload_built())
        return std::nullopt;
    UdpOffloadFigures figures;
    if (!wanted) {
        figures.off_by_setting = true;
        return figures;
    }
    figures.sends_refused = probe_segmented_sends(fd);
    upstream.set_segmented(figures.sends_refused == 0);
    figures.receives_refused = enable_coalesced_receives(fd);
    if (figures.receives_refused == 0)
        relay_rx.take_coalesced();
    return figures;
}

UdpOffloadFigures sends_refused(UdpOffloadFigures figures, int error)
{
    figures.sends_refused = error;
    return figures;
}

}  // namespace qm
