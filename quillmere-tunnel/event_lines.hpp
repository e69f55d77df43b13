#pragma once

// What the command prints, as pure functions: the human lines (the caller
// puts the time stamp in front) and the JSON objects, one per line, with
// stable field names:
//
//   {"time":T,"event":"stage","stage":"Running"}
//   {"time":T,"event":"running","public_host":H,"tunnel_port":P,"relay_host":R,
//    "local_host":L,"local_port":Q}
//   {"time":T,"event":"hello","when":"10:41:07"}
//   {"time":T,"event":"error","message":M}
//   {"time":T,"event":"stopped"}
//   {"time":T,"event":"figures","to_local_datagrams":n,... every figure by its name}
//   {"time":T,"event":"warning","trouble":"renewal","holds":true,"message":M,"since":"10:41:07"}
//   {"time":T,"event":"local_server","answering":false,"local_host":L,"local_port":Q}
//   {"time":T,"event":"session_table_full","evicting_ip":"203.0.113.9","held":27100}
//   {"time":T,"event":"peer_opened","remote":"203.0.113.9:27015","seen_as":"127.84.3.17:41022"}
//   {"time":T,"event":"peer_closed","remote":R,"seen_as":S,"reason":"idle",
//    "to_local_datagrams":n,"to_local_bytes":n,"to_relay_datagrams":n,"to_relay_bytes":n}
//   {"time":T,"event":"peer_figures","peers":[{"remote":R,"to_local_datagrams":n,...,
//    "last_active":"10:41:07"},...]}
//   {"time":T,"event":"relay_moved","from":"203.0.113.7","to":"203.0.113.8"}
//
// T is the local time with milliseconds and the UTC offset,
// "2026-12-15T10:41:07.123+01:00".

#include "engine/run/status_events.hpp"
#include "engine/data_path/traffic_counters.hpp"
#include "quillmere-tunnel/eviction_watch.hpp"
#include "quillmere-tunnel/hello_watch.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qm::cli {

struct Stamp {
    std::string human;  // "2026-12-15 10:41:07"
    std::string json;   // "2026-12-15T10:41:07.123+01:00"
};

// `local` is the broken-down local time, `utc_offset_sec` its offset east of UTC.
Stamp stamp_of(const std::tm& local, int millis, long utc_offset_sec);
Stamp stamp_now();

// Where the tunnel's traffic goes on this machine.
struct LocalService {
    std::string host;  // QM_LOCAL_HOST or 127.0.0.1
    int port = 0;      // from the `running` event
};

// The human line of a status event: the stage text, the addresses on
// `running`, "Stopped", "warning: MESSAGE" when a warning starts or its text
// changes and "warning ended: MESSAGE" when it ends (the local server's
// warnings excepted: human_local_service says those), "relay moved from
// 203.0.113.7 to 203.0.113.8". Nothing for `hello` (HelloWatch decides) and `error`
// (standard error; see error_line). In every human line the texts from
// elsewhere (messages, hosts) are shown as visible_text shows them.
std::optional<std::string> human_line(const StatusEvent& event, std::string_view local_host);
std::string error_line(const ErrorEvent& event);  // "quillmere-tunnel: <message>"
// The line of a peer's opening or closing (--peers), one per event, for log
// tools: "peer 203.0.113.9:27015 is 127.84.3.17:41022 at the local server",
// "peer 203.0.113.9:27015 at 127.84.3.17:41022 closed (idle): 3 datagrams/120
// bytes in, 1 datagram/40 bytes out". Nothing for other events.
std::optional<std::string> human_peer_line(const StatusEvent& event);
std::string human_figures(const TrafficFigures& figures);
std::string human_hello(HelloWatch::Say say, double silence_sec);  // empty for `nothing`
std::string human_local_service(bool answering, const LocalService& local);
// "session table full: evicting sessions of 203.0.113.9, which holds 27,100"
std::string human_eviction(const Eviction& eviction);
std::string grouped_number(std::uint64_t n);  // 27100 -> "27,100"
// Said once per run when io_uring was asked for and could not be had:
// "io_uring cannot be used here (Operation not permitted): the data path uses epoll"
std::string human_fallback(int io_uring_refused);

std::string json_event(const StatusEvent& event, std::string_view time, std::string_view local_host);
std::string json_figures(const TrafficFigures& figures, std::string_view time);
std::string json_local_service(bool answering, const LocalService& local, std::string_view time);
std::string json_eviction(const Eviction& eviction, std::string_view time);
std::string json_fallback(int io_uring_refused, std::string_view time);

}  // namespace qm::cli
