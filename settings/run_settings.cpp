/*
 * Asks the caller's lookup once for each variable and hands the raw value to that variable's rule.
 * The base URL and the local host are stored as plain text. The other settings run their rule
 * inside Setting::from, so a ConfigError becomes a stored message and the variables after it are
 * still read.
 */
#include "settings/run_settings.hpp"

namespace qm {

RunSettings run_settings_from(const VariableLookup& lookup, std::string_view service_host)
{
    RunSettings settings;
    settings.base_url = base_url_from(lookup("QM_BASE_URL"), service_host);
    settings.local_host = local_host_from(lookup("QM_LOCAL_HOST"));
    const auto hello = lookup("QM_HELLO_INTERVAL");
    settings.hello_interval = Setting<double>::from([&] { return hello_interval_from(hello); });
    const auto max_sessions = lookup("QM_MAX_SESSIONS");
    settings.max_sessions = Setting<std::size_t>::from([&] { return max_sessions_from(max_sessions); });
    const auto data_path = lookup("QM_DATA_PATH");
    settings.data_path = Setting<DataPathChoice>::from([&] { return data_path_from(data_path); });
    const auto udp_offload = lookup("QM_UDP_OFFLOAD");
    settings.udp_offload = Setting<UdpOffloadChoice>::from([&] { return udp_offload_from(udp_offload); });
    const auto peer_source = lookup("QM_PEER_SOURCE");
    settings.peer_source = Setting<PeerSourceChoice>::from([&] { return peer_source_from(peer_source); });
    const auto proxy_protocol = lookup("QM_PROXY_PROTOCOL");
    settings.proxy_protocol = Setting<ProxyProtocolChoice>::from([&] { return proxy_protocol_from(proxy_protocol); });
    // One rule takes both lists and they share one Setting, so a ConfigError from either list
    // leaves the run without both.
    const auto allow = lookup("QM_ALLOW");
    const auto deny = lookup("QM_DENY");
    settings.peer_lists = Setting<PeerLists>::from([&] { return peer_lists_from(allow, deny); });
    return settings;
}

}  // namespace qm
