/*
 * Words status events, traffic figures and what the watches report, once as human lines and once
 * as JSON objects. Human lines pass hosts, peers and warning texts through visible_text; JSON
 * objects start in head, take their fields raw and leave through dump, which escapes the finished
 * text. Status events are dispatched with std::visit: human_line returns nothing for several
 * kinds, while json_event writes an object for each. No state is kept between calls, and the time
 * comes in as an argument, with stamp_now as the one place that reads the clock.
 */
#include "quillmere-tunnel/event_lines.hpp"

#include "engine/formats/datagram_formats.hpp"
#include "engine/task/overloaded.hpp"
#include "platform/system_text.hpp"
#include "quillmere-tunnel/visible_text.hpp"
#include "text/address_text.hpp"
#include "text/counted.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qm::cli {

namespace {

using Json = nlohmann::ordered_json;

// The indent of -1 keeps the object on one line, which output of one object per line depends on.
// With the default error handler the library would throw on invalid UTF-8 instead of replacing it.
std::string dump(const Json& object)
{
    // Texts from the network may hold invalid UTF-8; a line must come out
    // anyway. Controls the dump leaves raw are escaped: a terminal may show it.
    return json_visible(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The ordered JSON type keeps insertion order, so time and event lead each object and the other
// fields follow in the order the callers assign them. Moving an assignment therefore changes the
// printed line.
Json head(std::string_view time, std::string_view event)
{
    return Json{{"time", time}, {"event", event}};
}

std::string seconds_text(double seconds)
{
    // %g keeps six significant digits and drops trailing zeros: 2.50 becomes "2.5" and 30.0
    // becomes "30". Its longest result fits well within the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// Hosts come from the environment and the service: shown visibly, like every
// text of a human line. An IPv6 address in brackets, so that its colons stay
// apart from the port's.
std::string address(std::string_view host, int port)
{
    return address_text(visible_text(host), port);
}

std::string datagram_count(std::uint64_t n)
{
    return counted(n, "datagram", "datagrams");
}
std::string byte_count(std::uint64_t n)
{
    return counted(n, "byte", "bytes");
}

// Shared by peer_closed and the rows of peer_figures, so both use the same four names.
// json_figures writes these names itself, so a renamed field has to be changed there too.
void put_traffic(Json& object, const PeerTraffic& t)
{
    object["to_local_datagrams"] = t.to_local_datagrams;
    object["to_local_bytes"] = t.to_local_bytes;
    object["to_relay_datagrams"] = t.to_relay_datagrams;
    object["to_relay_bytes"] = t.to_relay_bytes;
}

std::string ip_text(std::uint32_t network_order)
{
    Ip4Bytes bytes;
    std::memcpy(bytes.data(), &network_order, bytes.size());
    return _unpack_ip4(bytes);
}

}  // namespace

Stamp stamp_of(const std::tm& local, int millis, long utc_offset_sec)
{
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    char clock[32];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // The sign is printed on its own, so hours and minutes are split from the absolute value:
    // -12600 s is 210 minutes, then 3 and 30, giving "-03:30". Dividing the signed value would put
    // a minus in both parts. Seconds beyond a whole minute are cut off.
    const long offset_min = std::labs(utc_offset_sec) / 60;
    char tail[32];
    // Zero padding keeps the width fixed: 7 ms becomes ".007", where an unpadded ".7" would read
    // as 700 ms.
    std::snprintf(tail, sizeof tail, ".%03d%c%02ld:%02ld", millis, utc_offset_sec < 0 ? '-' : '+', offset_min / 60,
                  offset_min % 60);
    // The human stamp stops at the seconds; milliseconds and offset go into the JSON stamp alone.
    return {std::string(date) + " " + clock, std::string(date) + "T" + clock + tail};
}

Stamp stamp_now()
{
    // A single clock reading supplies both the seconds and the milliseconds. Two readings could
    // fall on either side of a full second and pair the old second with the new milliseconds.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const LocalTime local = local_time(seconds);
    return stamp_of(local.tm, static_cast<int>(millis), local.utc_offset);
}

std::optional<std::string> human_line(const StatusEvent& event, std::string_view local_host)
{
    using Line = std::optional<std::string>;
    // std::visit needs the same return type from every handler, so each lambda names Line;
    // otherwise those returning a string and those returning nullopt would not match. An event
    // kind added without a handler here or in json_event does not compile.
    return std::visit(overloaded{
                          [](const StageEvent& e) -> Line { return std::string(stage_text(e.stage)); },
                          [&](const RunningEvent& e) -> Line {
                              // The public host and the relay host are shown with the same
                              // tunnel_port; the local side has its own port.
                              return "public " + address(e.public_host, e.tunnel_port) + " (" +
                                     address(e.relay_host, e.tunnel_port) + ") -> local " +
                                     address(local_host, e.local_port);
                          },
                          // The hello watch decides what a HELLO says.
                          [](const HelloEvent&) -> Line { return std::nullopt; },
                          // Errors go to standard error (error_line).
                          [](const ErrorEvent&) -> Line { return std::nullopt; },
                          [](const StoppedEvent&) -> Line { return "Stopped"; },
                          [](const PeerOpenedEvent&) -> Line { return std::nullopt; },
                          [](const PeerClosedEvent&) -> Line { return std::nullopt; },
                          [](const PeerFiguresEvent&) -> Line { return std::nullopt; },
                          [](const WarningEvent& e) -> Line {
                              // The local server's have lines of their own (human_local_service).
                              if (e.trouble == Trouble::local_server)
                                  return std::nullopt;
                              return std::string(e.holds ? "warning: " : "warning ended: ") + visible_text(e.message);
                          },
                          [](const RelayMovedEvent& e) -> Line {
                              return "relay moved from " + visible_text(e.from) + " to " + visible_text(e.to);
                          },
                      },
                      event);
}

std::string error_line(const ErrorEvent& event)
{
    // The message may be the service's own text.
    return program_message(event.message);
}

std::optional<std::string> human_peer_line(const StatusEvent& event)
{
    // The addresses are the engine's own texts, shown visibly all the same.
    if (const auto* e = std::get_if<PeerOpenedEvent>(&event))
        return "peer " + visible_text(e->remote) + " is " + visible_text(e->seen_as) + " at the local server";
    if (const auto* e = std::get_if<PeerClosedEvent>(&event)) {
        const PeerTraffic& t = e->traffic;
        // "in" is the traffic towards the local server and "out" the traffic towards the relay, so
        // the to_local figures come first.
        return "peer " + visible_text(e->remote) + " at " + visible_text(e->seen_as) + " closed (" +
               std::string(peer_end_name(e->reason)) + "): " + datagram_count(t.to_local_datagrams) + "/" +
               byte_count(t.to_local_bytes) + " in, " + datagram_count(t.to_relay_datagrams) + "/" +
               byte_count(t.to_relay_bytes) + " out";
    }
    return std::nullopt;
}

std::string human_figures(const TrafficFigures& f)
{
    // Taken once, so the printed total and the test for the bracket below use the same value.
    const std::uint64_t dropped = f.dropped();
    std::string line = "figures: remote->local " + datagram_count(f.to_local_datagrams) + "/" +
                       byte_count(f.to_local_bytes) + ", local->remote " + datagram_count(f.to_relay_datagrams) + "/" +
                       byte_count(f.to_relay_bytes) + ", sessions " + std::to_string(f.peers_open) + " open/" +
                       std::to_string(f.sessions_opened) + " opened/" + std::to_string(f.sessions_evicted) +
                       " evicted, dropped " + std::to_string(dropped);
    // A total of 0 is printed without the bracket. Otherwise the first four reasons are listed
    // even at 0, so a run with nothing but malformed drops still shows "no session 0"; the last
    // two appear when they have a count.
    if (dropped != 0)
        line +=
            " (no session " + std::to_string(f.dropped_no_session) + ", send failed " +
            std::to_string(f.dropped_send_failed) + ", malformed " + std::to_string(f.dropped_malformed) +
            ", foreign " + std::to_string(f.dropped_foreign) +
            // Refused by the allow and deny lists: named only when some were.
            (f.dropped_denied != 0 ? ", denied " + std::to_string(f.dropped_denied) : std::string()) +
            // Answers the addressed framing cannot carry: named only when some were.
            (f.dropped_long_token != 0 ? ", token too long " + std::to_string(f.dropped_long_token) : std::string()) +
            ")";
    // Stands outside the bracket of drop reasons and is printed at 0 too.
    line += ", refused by local server " + std::to_string(f.local_refused);
    if (f.backend)
        line += ", data path " + std::string(backend_name(*f.backend));
    // Names just what is off: with figures present, no setting against it and nothing refused, the
    // line gains no text here.
    if (f.udp_offload) {
        const UdpOffloadFigures& o = *f.udp_offload;
        if (o.off_by_setting)
            line += ", UDP offload off";
        // The refusals are error numbers, with 0 for none. strerror may reuse its buffer on the
        // next call, so each text is copied into the line before another is asked for.
        if (o.sends_refused != 0)
            line += ", segmented sends off (" + std::string(std::strerror(o.sends_refused)) + ")";
        if (o.receives_refused != 0)
            line += ", coalesced receives off (" + std::string(std::strerror(o.receives_refused)) + ")";
    }
    if (f.peer_source_refused != 0)
        line += ", peers share one source (" + std::string(std::strerror(f.peer_source_refused)) + ")";
    return line;
}

std::string grouped_number(std::uint64_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three. For 27100 that is at i = 2 with three left, giving "27,100". Without i > 0, a
        // number such as 271000 would start with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string human_eviction(const Eviction& eviction)
{
    return "session table full: evicting sessions of " + ip_text(eviction.ip) + ", which holds " +
           grouped_number(eviction.held);
}

// Takes the error number of the refusal. The data path named is fixed to epoll and not looked up,
// so the line holds only for a run that fell back to epoll; json_fallback does the same.
std::string human_fallback(int io_uring_refused)
{
    return "io_uring cannot be used here (" + std::string(std::strerror(io_uring_refused)) + "): the data path uses " +
           std::string(backend_name(DataPathBackend::epoll));
}

// An interval of 15 s makes HelloWatch's silence_sec 75, and passing that value here gives "no
// HELLO sent for more than 75 s".
std::string human_hello(HelloWatch::Say say, double silence_sec)
{
    switch (say) {
    case HelloWatch::Say::first: return "first HELLO sent";
    case HelloWatch::Say::silent: return "no HELLO sent for more than " + seconds_text(silence_sec) + " s";
    case HelloWatch::Say::resumed: return "HELLOs sent again";
    // With no default label, a compiler that warns about missing cases can point out a new
    // enumerator. Until it has a case it ends in the empty text, as nothing does.
    case HelloWatch::Say::nothing: break;
    }
    return {};
}

std::string human_local_service(bool answering, const LocalService& local)
{
    return "local server " + address(local.host, local.port) +
           (answering ? " is answering again" : " is not answering");
}

std::string json_event(const StatusEvent& event, std::string_view time, std::string_view local_host)
{
    Json object = head(time, kind_name(event));
    // The handlers only add to an object that already has its time and event name, so the empty
    // one for StoppedEvent still yields a complete line. Texts go in unescaped because dump treats
    // the whole line at the end; escaping here would do it twice.
    std::visit(overloaded{
                   [&](const StageEvent& e) { object["stage"] = stage_text(e.stage); },
                   [&](const RunningEvent& e) {
                       // A fixed order, with the local host the tunnel serves beside its port.
                       object["public_host"] = e.public_host;
                       object["tunnel_port"] = e.tunnel_port;
                       object["relay_host"] = e.relay_host;
                       object["local_host"] = local_host;
                       object["local_port"] = e.local_port;
                   },
                   [&](const HelloEvent& e) { object["when"] = e.when; },
                   [&](const ErrorEvent& e) { object["message"] = e.message; },
                   [](const StoppedEvent&) {},
                   [&](const PeerOpenedEvent& e) {
                       object["remote"] = e.remote;
                       object["seen_as"] = e.seen_as;
                   },
                   [&](const PeerClosedEvent& e) {
                       object["remote"] = e.remote;
                       object["seen_as"] = e.seen_as;
                       object["reason"] = peer_end_name(e.reason);
                       put_traffic(object, e.traffic);
                   },
                   [&](const PeerFiguresEvent& e) {
                       // Made an array before the loop, so an event without rows prints
                       // "peers":[]; a default Json value would print null.
                       Json peers = Json::array();
                       for (const auto& row : e.rows) {
                           // The inner braces form one name and value pair, which makes this an
                           // object. With a single pair of braces it would be an array of two
                           // strings, and adding named fields to it would throw.
                           Json peer{{"remote", row.remote}};
                           put_traffic(peer, row.traffic);
                           // Set after put_traffic so that it comes last in the row.
                           peer["last_active"] = row.last_active;
                           peers.push_back(std::move(peer));
                       }
                       object["peers"] = std::move(peers);
                   },
                   [&](const WarningEvent& e) {
                       // No trouble is left out here, so the local server's warnings, which
                       // human_line skips, do appear in the JSON output.
                       object["trouble"] = trouble_name(e.trouble);
                       object["holds"] = e.holds;
                       object["message"] = e.message;
                       object["since"] = e.since;
                   },
                   [&](const RelayMovedEvent& e) {
                       object["from"] = e.from;
                       object["to"] = e.to;
                   },
               },
               event);
    return dump(object);
}

std::string json_figures(const TrafficFigures& f, std::string_view time)
{
    Json object = head(time, "figures");
    object["to_local_datagrams"] = f.to_local_datagrams;
    object["to_local_bytes"] = f.to_local_bytes;
    object["to_relay_datagrams"] = f.to_relay_datagrams;
    object["to_relay_bytes"] = f.to_relay_bytes;
    // What a user sees open: the pseudo remote's session is no peer.
    object["sessions_open"] = f.peers_open;
    object["sessions_opened"] = f.sessions_opened;
    object["sessions_evicted"] = f.sessions_evicted;
    object["dropped_no_session"] = f.dropped_no_session;
    object["dropped_send_failed"] = f.dropped_send_failed;
    object["dropped_malformed"] = f.dropped_malformed;
    object["dropped_foreign"] = f.dropped_foreign;
    // Present once the allow and deny lists have refused a datagram.
    if (f.dropped_denied != 0)
        object["dropped_denied"] = f.dropped_denied;
    // Present once an answer was dropped for the token's length.
    if (f.dropped_long_token != 0)
        object["dropped_long_token"] = f.dropped_long_token;
    object["local_refused"] = f.local_refused;
    // An unset backend leaves the field out instead of writing null, so readers must accept an
    // object without it.
    if (f.backend)
        object["backend"] = backend_name(*f.backend);
    // Without offload figures both booleans are missing, which keeps "not known" apart from false.
    if (f.udp_offload) {
        const UdpOffloadFigures& o = *f.udp_offload;
        // True only when neither the setting nor an error turned it off. The refusal text below
        // depends on the error alone, so false without that text means the setting did it. The
        // receives follow the same rule.
        object["segmented_sends"] = !o.off_by_setting && o.sends_refused == 0;
        if (o.sends_refused != 0)
            object["segmented_sends_refused"] = std::strerror(o.sends_refused);
        object["coalesced_receives"] = !o.off_by_setting && o.receives_refused == 0;
        if (o.receives_refused != 0)
            object["coalesced_receives_refused"] = std::strerror(o.receives_refused);
    }
    if (f.peer_source_refused != 0)
        object["peer_source_refused"] = std::strerror(f.peer_source_refused);
    return dump(object);
}

std::string json_eviction(const Eviction& eviction, std::string_view time)
{
    Json object = head(time, "session_table_full");
    object["evicting_ip"] = ip_text(eviction.ip);
    // A bare number, unlike the grouped "27,100" of human_eviction, so a reader can use it as an
    // integer.
    object["held"] = eviction.held;
    return dump(object);
}

std::string json_fallback(int io_uring_refused, std::string_view time)
{
    // The backend key is the one json_figures uses, with the name from the same backend_name, so
    // both lines can be compared directly.
    Json object = head(time, "data_path");
    object["backend"] = backend_name(DataPathBackend::epoll);
    object["io_uring_refused"] = std::strerror(io_uring_refused);
    return dump(object);
}

std::string json_local_service(bool answering, const LocalService& local, std::string_view time)
{
    // The event name is written out because this change arrives as a bool and not as a
    // StatusEvent, so kind_name cannot supply it.
    Json object = head(time, "local_server");
    object["answering"] = answering;
    object["local_host"] = local.host;
    object["local_port"] = local.port;
    return dump(object);
}

}  // namespace qm::cli
