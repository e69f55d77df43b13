// What the command prints for each event: the human lines and the JSON
// objects with their field names, which scripts rely on.

#include "quillmere-tunnel/event_lines.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace qm::cli {
namespace {

// Shared by the human and the JSON tests. The values are the public host, the tunnel port, the
// local port and the relay's address, so the two ports must not be swapped: 30001 is the public
// side, 25565 the local one.
const StatusEvent RUNNING = RunningEvent{"tunnel.example.net", 30001, 25565, "203.0.113.7"};

// nullopt means that human_line prints nothing for the event, which differs from an empty line.
// The hello and error events are such cases because other functions make their text.
TEST(HumanLines, OneForEachEventThatHasOne)
{
    const struct {
        StatusEvent event;
        std::optional<std::string> line;
    } cases[] = {
        {StageEvent{Stage::fetching}, "Fetching tunnel..."},
        {StageEvent{Stage::running}, "Running"},
        {StageEvent{Stage::stopping}, "Stopping..."},
        {RUNNING, "public tunnel.example.net:30001 (203.0.113.7:30001) -> local 127.0.0.1:25565"},
        {StoppedEvent{}, "Stopped"},
        {HelloEvent{"10:41:07"}, std::nullopt},       // the hello watch decides
        {ErrorEvent{"Renew failed."}, std::nullopt},  // standard error
        {RelayMovedEvent{"203.0.113.7", "203.0.113.8"}, "relay moved from 203.0.113.7 to 203.0.113.8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(human_line(c.event, "127.0.0.1"), c.line) << kind_name(c.event);

    // The running event carries only the local port; the host in the line is the second argument,
    // so another host must change the end of the line and nothing else.
    EXPECT_EQ(human_line(RUNNING, "192.168.1.20"),
              "public tunnel.example.net:30001 (203.0.113.7:30001) -> local 192.168.1.20:25565");
    // An IPv6 local host is bracketed, so that its colons stay apart from the port's.
    EXPECT_EQ(human_line(RUNNING, "::1"), "public tunnel.example.net:30001 (203.0.113.7:30001) -> local [::1]:25565");
    // The zone after the "%" belongs to the address and stays inside the brackets.
    EXPECT_EQ(human_line(RUNNING, "fe80::1%eth0"),
              "public tunnel.example.net:30001 (203.0.113.7:30001) -> local [fe80::1%eth0]:25565");
}

// The program's name goes before the message. An empty message is replaced by "Unknown error", so
// the user does not get a bare prefix.
TEST(HumanLines, ErrorsCarryTheirMessage)
{
    EXPECT_EQ(error_line(ErrorEvent{"Failed to fetch tunnel status."}),
              "quillmere-tunnel: Failed to fetch tunnel status.");
    EXPECT_EQ(error_line(ErrorEvent{""}), "quillmere-tunnel: Unknown error");
}

// A warning's start (or new text) and its end are one line each, the
// message shown visibly; the local server's have their own lines
// (human_local_service), so the event itself says nothing.
TEST(HumanLines, WarningsSayWhenTheyStartAndEnd)
{
    // The flag picks the prefix: true gives "warning: ", false gives "warning ended: ". The
    // event's separate time is not added to the line; this message already has it in its text. The
    // expected text is a raw string, so \x1b there is four visible characters, while the input
    // holds the real escape byte.
    EXPECT_EQ(human_line(WarningEvent{Trouble::renewal, true, "Renewal failed at 10:41:07 (no\x1b[2J)", "10:41:07"},
                         "127.0.0.1"),
              R"(warning: Renewal failed at 10:41:07 (no\x1b[2J))");
    EXPECT_EQ(human_line(WarningEvent{Trouble::local_host, false, "Local host game.lan resolves again, to 10.0.0.2",
                                      "10:41:07"},
                         "game.lan"),
              "warning ended: Local host game.lan resolves again, to 10.0.0.2");
    // The message is not empty here, so it is the kind of trouble, local_server, that suppresses
    // the line.
    EXPECT_EQ(human_line(WarningEvent{Trouble::local_server, true, "Local server 127.0.0.1:53 is not answering", "x"},
                         "127.0.0.1"),
              std::nullopt);
}

// The service's texts and the environment's host reach a terminal or a
// journal: no control character gets there as it is.
TEST(HumanLines, TextsFromElsewhereShowTheirControlsEscaped)
{
    // Three kinds of control in one message: a C0 control, a line feed with its short form, and
    // the C1 control U+009B, which is shown with four hex digits.
    EXPECT_EQ(error_line(ErrorEvent{"no\x1b[2J such\ntunnel\u009b"}),
              R"(quillmere-tunnel: no\x1b[2J such\ntunnel\u009b)");
    // Each text of the line is escaped, the public host, the relay's address and the local host
    // alike. U+202E is neither a C0 nor a C1 control, but it reverses the direction of the text
    // after it, so it has to be escaped as well.
    EXPECT_EQ(human_line(RunningEvent{"evil\rhost", 30001, 25565, "203.0.113.7\x1b[0m"}, "127.0.0.1\u202e"),
              R"(public evil\rhost:30001 (203.0.113.7\x1b[0m:30001) -> local 127.0.0.1\u202e:25565)");
    EXPECT_EQ(human_local_service(false, {"local\x07", 53}), R"(local server local\x07:53 is not answering)");
}

// The figures below are built as copies of one another, so each case differs from its base by few
// fields. A copy is taken at once: a field set on quiet further down would not reach the copies
// made before it.
TEST(HumanLines, FiguresNameEachDirectionAndTheDropsOnlyWhenThereAreSome)
{
    TrafficFigures quiet;
    quiet.to_local_datagrams = 3;
    quiet.to_local_bytes = 1204;
    quiet.to_relay_datagrams = 2;
    quiet.to_relay_bytes = 77;
    quiet.sessions_open = 2;  // the pseudo remote's session besides the peer's
    quiet.peers_open = 1;
    quiet.sessions_opened = 4;
    // The four dropped_ fields add up to the 10 in the line, 1 + 2 + 3 + 4. local_refused is
    // reported at the end of the line and is not part of that sum.
    TrafficFigures dropping = quiet;
    dropping.dropped_no_session = 1;
    dropping.dropped_send_failed = 2;
    dropping.dropped_malformed = 3;
    dropping.dropped_foreign = 4;
    dropping.local_refused = 5;
    // Starts from dropping, so the total grows from 10 to 16 and "denied 6" joins the list of
    // reasons.
    TrafficFigures denying = dropping;
    denying.dropped_denied = 6;
    // Starts from quiet, so this is the only drop. The line still names the four usual reasons
    // with 0, but leaves out "denied", which appears only when it is not zero.
    TrafficFigures long_token = quiet;
    long_token.dropped_long_token = 7;
    // 27100 evictions must show in the sessions part and leave "dropped 0" as it is. The address
    // set below and its held count have no place in this line.
    TrafficFigures evicting = quiet;
    evicting.sessions_evicted = 27100;
    TrafficFigures single;
    single.to_local_datagrams = 1;
    single.to_local_bytes = 1;
    single.to_relay_datagrams = 1;
    single.to_relay_bytes = 1;
    evicting.evicted_ip = 0x0971'00cb;  // 203.0.113.9 in network order
    evicting.evicted_ip_held = 27100;

    const struct {
        TrafficFigures figures;
        const char* line;
    } cases[] = {
        {TrafficFigures{},
         "figures: remote->local 0 datagrams/0 bytes, local->remote 0 datagrams/0 bytes, sessions 0 open/0 opened/0 "
         "evicted, dropped 0, refused by local server 0"},
        {quiet, "figures: remote->local 3 datagrams/1204 bytes, local->remote 2 datagrams/77 bytes, sessions 1 open/4 "
                "opened/0 evicted, dropped 0, refused by local server 0"},
        {dropping,
         "figures: remote->local 3 datagrams/1204 bytes, local->remote 2 datagrams/77 bytes, sessions 1 open/4 "
         "opened/0 evicted, dropped 10 (no session 1, send failed 2, malformed 3, foreign 4), refused by local server "
         "5"},
        // Datagrams the allow and deny lists refused are drops of their own.
        {denying,
         "figures: remote->local 3 datagrams/1204 bytes, local->remote 2 datagrams/77 bytes, sessions 1 open/4 "
         "opened/0 evicted, dropped 16 (no session 1, send failed 2, malformed 3, foreign 4, denied 6), refused by "
         "local server 5"},
        // One of a thing is singular.
        {single, "figures: remote->local 1 datagram/1 byte, local->remote 1 datagram/1 byte, sessions 0 open/0 "
                 "opened/0 evicted, dropped 0, refused by local server 0"},
        // Answers the addressed framing cannot carry for a long token too.
        {long_token,
         "figures: remote->local 3 datagrams/1204 bytes, local->remote 2 datagrams/77 bytes, sessions 1 open/4 "
         "opened/0 evicted, dropped 7 (no session 0, send failed 0, malformed 0, foreign 0, token too long 7), "
         "refused by local server 0"},
        // Evictions are no drops.
        {evicting,
         "figures: remote->local 3 datagrams/1204 bytes, local->remote 2 datagrams/77 bytes, sessions 1 open/4 "
         "opened/27100 evicted, dropped 0, refused by local server 0"},
    };
    // The whole line is compared, so a change of wording, order or punctuation fails here.
    for (const auto& c : cases)
        EXPECT_EQ(human_figures(c.figures), c.line);

    // The backend, once the data path exists, ends the line.
    TrafficFigures ring = quiet;
    // The figures above set no backend and their lines end without one. cases[1] is the line of
    // quiet, the base of ring, so the backend must be the only addition.
    ring.backend = DataPathBackend::io_uring;
    EXPECT_EQ(human_figures(ring), std::string(cases[1].line) + ", data path io_uring");
}

TEST(HumanLines, FallbackNamesTheReason)
{
    // The readiness path goes by the system's name for its waits: "epoll" on Linux.
    const std::string waits(readiness_waits_name());
    // The reason is built with strerror because its wording belongs to the C library of the system
    // the test runs on.
    EXPECT_EQ(human_fallback(EPERM),
              "io_uring cannot be used here (" + std::string(std::strerror(EPERM)) + "): the data path uses " + waits);
    // Parsed before it is compared, so the order of the keys does not matter here. "backend" names
    // the path that is used, and the refusal of io_uring stands under a key of its own.
    const auto object = nlohmann::json::parse(json_fallback(ENOSYS, "T"));
    EXPECT_EQ(
        object,
        (nlohmann::json{
            {"time", "T"}, {"event", "data_path"}, {"backend", waits}, {"io_uring_refused", std::strerror(ENOSYS)}}));
    // The fixed English texts are expected only where the waits are called "epoll"; elsewhere the
    // checks above have to do.
    if (waits == "epoll") {
        EXPECT_EQ(human_fallback(EPERM),
                  "io_uring cannot be used here (Operation not permitted): the data path uses epoll");
        EXPECT_EQ(object.at("io_uring_refused"), "Function not implemented");
    }
}

// The number is the length of the silence in seconds. Only the silent line uses it, and it is
// printed without needless decimals: 5 gives "5 s" and 12.5 gives "12.5 s".
TEST(HumanLines, HellosAndTheLocalServer)
{
    EXPECT_EQ(human_hello(HelloWatch::Say::first, 5), "first HELLO sent");
    EXPECT_EQ(human_hello(HelloWatch::Say::silent, 5), "no HELLO sent for more than 5 s");
    EXPECT_EQ(human_hello(HelloWatch::Say::silent, 12.5), "no HELLO sent for more than 12.5 s");
    EXPECT_EQ(human_hello(HelloWatch::Say::resumed, 5), "HELLOs sent again");
    // An empty string, not nullopt as in human_line, says that there is nothing to print.
    EXPECT_EQ(human_hello(HelloWatch::Say::nothing, 5), "");

    const LocalService local{"127.0.0.1", 53640};
    EXPECT_EQ(human_local_service(false, local), "local server 127.0.0.1:53640 is not answering");
    EXPECT_EQ(human_local_service(true, local), "local server 127.0.0.1:53640 is answering again");
    // Brackets keep the port apart from the address, as in the running line.
    EXPECT_EQ(human_local_service(false, {"::1", 39811}), "local server [::1]:39811 is not answering");
}

// The address is held in network byte order, read here as a little-endian number. The lowest byte
// is the first part: 0x097100cb has the bytes cb, 00, 71, 09 from the low end, which gives
// 203.0.113.9. The held counts 999 and 1000 stand on both sides of the first thousands separator,
// and 1234567 needs two.
TEST(HumanLines, FullSessionTableNamesTheAddressThatGivesWay)
{
    const struct {
        Eviction eviction;
        const char* line;
    } cases[] = {
        {{0x0971'00cb, 27100}, "session table full: evicting sessions of 203.0.113.9, which holds 27,100"},
        {{0x0900'007f, 1}, "session table full: evicting sessions of 127.0.0.9, which holds 1"},
        {{0, 999}, "session table full: evicting sessions of 0.0.0.0, which holds 999"},
        {{0xffff'ffff, 1000}, "session table full: evicting sessions of 255.255.255.255, which holds 1,000"},
        {{0x0100'000a, 1234567}, "session table full: evicting sessions of 10.0.0.1, which holds 1,234,567"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(human_eviction(c.eviction), c.line);
    // For machines the count stays a plain number without separators. The text is compared as it
    // is, so the order of the keys counts too.
    EXPECT_EQ(json_eviction({0x0971'00cb, 27100}, "T"),
              R"({"time":"T","event":"session_table_full","evicting_ip":"203.0.113.9","held":27100})");
}

// With --peers, one line per peer opening or closing; nothing of the peer
// events in the human lines otherwise, nor of the other events here.
TEST(HumanLines, PeersOpenAndCloseOneLineEach)
{
    // The order is datagrams and bytes to the local server, then datagrams and bytes to the relay.
    // The lines call them "in" and "out", so 3, 120, 1, 40 reads as 3 datagrams/120 bytes in and 1
    // datagram/40 bytes out.
    const PeerTraffic traffic{3, 120, 1, 40};
    // A peer that closes without traffic still gets its line, with zeros. Byte counts are not
    // grouped by thousands: 1'000'000 is printed as 1000000, unlike the held count of an eviction.
    const struct {
        StatusEvent event;
        std::optional<std::string> line;
    } cases[] = {
        {PeerOpenedEvent{"203.0.113.9:27015", "127.84.3.17:41022"},
         "peer 203.0.113.9:27015 is 127.84.3.17:41022 at the local server"},
        {PeerOpenedEvent{"203.0.113.9:27015", "[::1]:41022"},
         "peer 203.0.113.9:27015 is [::1]:41022 at the local server"},
        {PeerClosedEvent{"203.0.113.9:27015", "127.84.3.17:41022", PeerEnd::idle, traffic},
         "peer 203.0.113.9:27015 at 127.84.3.17:41022 closed (idle): 3 datagrams/120 bytes in, 1 datagram/40 bytes "
         "out"},
        {PeerClosedEvent{"198.51.100.2:9", "127.0.0.1:5", PeerEnd::evicted, {1, 1, 0, 0}},
         "peer 198.51.100.2:9 at 127.0.0.1:5 closed (evicted): 1 datagram/1 byte in, 0 datagrams/0 bytes out"},
        {PeerClosedEvent{"198.51.100.2:9", "127.0.0.1:5", PeerEnd::denied, {}},
         "peer 198.51.100.2:9 at 127.0.0.1:5 closed (denied): 0 datagrams/0 bytes in, 0 datagrams/0 bytes out"},
        {PeerClosedEvent{"198.51.100.2:9", "127.0.0.1:5", PeerEnd::run_ended, {2, 1'000'000, 2, 2}},
         "peer 198.51.100.2:9 at 127.0.0.1:5 closed (run ended): 2 datagrams/1000000 bytes in, 2 datagrams/2 bytes "
         "out"},
        // Shown visibly, like every text of a human line.
        {PeerOpenedEvent{"bad\x1b[0m", "a\nb"}, R"(peer bad\x1b[0m is a\nb at the local server)"},
        {PeerFiguresEvent{{{"203.0.113.9:27015", traffic, "10:41:07"}}}, std::nullopt},
        {StoppedEvent{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_peer_line(c.event), c.line) << kind_name(c.event);
        // Of the events in this table only StoppedEvent has a line in human_line, and
        // human_peer_line gives none for it. An event for which both functions returned a line
        // would appear twice if a caller printed both.
        EXPECT_EQ(human_line(c.event, "127.0.0.1").has_value(), std::holds_alternative<StoppedEvent>(c.event));
    }
}

// The objects are compared as text and not parsed, so the names, the order of the keys and the
// escaping are all fixed. A new key in one of these objects needs a change here.
TEST(JsonLines, OneObjectPerEventWithStableFieldNames)
{
    // The time is handed in and copied into the object as it is, so no case depends on the clock.
    const std::string t = "2026-12-15T10:41:07.123+01:00";
    // json_event gets the local host with each event, but among these cases only the running
    // object shows it.
    const struct {
        std::string line;
        const char* expected;
    } cases[] = {
        {json_event(StageEvent{Stage::running}, t, "127.0.0.1"),
         R"({"time":"2026-12-15T10:41:07.123+01:00","event":"stage","stage":"Running"})"},
        {json_event(RUNNING, t, "127.0.0.1"),
         R"({"time":"2026-12-15T10:41:07.123+01:00","event":"running","public_host":"tunnel.example.net",)"
         R"("tunnel_port":30001,"relay_host":"203.0.113.7","local_host":"127.0.0.1","local_port":25565})"},
        {json_event(HelloEvent{"10:41:07"}, t, "127.0.0.1"),
         R"({"time":"2026-12-15T10:41:07.123+01:00","event":"hello","when":"10:41:07"})"},
        {json_event(ErrorEvent{"Say \"no\"\n"}, t, "127.0.0.1"),
         R"({"time":"2026-12-15T10:41:07.123+01:00","event":"error","message":"Say \"no\"\n"})"},
        // A message from the network that is not UTF-8 still makes a line.
        {json_event(ErrorEvent{"bad \xff byte"}, t, "127.0.0.1"),
         "{\"time\":\"2026-12-15T10:41:07.123+01:00\",\"event\":\"error\",\"message\":\"bad \xef\xbf\xbd byte\"}"},
        // Controls a JSON dump may leave raw are escaped, the same values.
        {json_event(ErrorEvent{"c1 \u0080\u009f del \x7f bidi \u202e\u2066 \u00a0\u00e4"}, t, "127.0.0.1"),
         "{\"time\":\"2026-12-15T10:41:07.123+01:00\",\"event\":\"error\",\"message\":\"c1 \\u0080\\u009f del "
         "\\u007f bidi \\u202e\\u2066 \u00a0\u00e4\"}"},
        {json_event(StoppedEvent{}, t, "127.0.0.1"), R"({"time":"2026-12-15T10:41:07.123+01:00","event":"stopped"})"},
        {json_event(PeerOpenedEvent{"203.0.113.9:27015", "127.84.3.17:41022"}, t, "127.0.0.1"),
         R"({"time":"2026-12-15T10:41:07.123+01:00","event":"peer_opened","remote":"203.0.113.9:27015",)"
         R"("seen_as":"127.84.3.17:41022"})"},
        {json_event(PeerClosedEvent{"203.0.113.9:27015", "[::1]:41022", PeerEnd::run_ended, {3, 120, 1, 40}}, t,
                    "127.0.0.1"),
         R"({"time":"2026-12-15T10:41:07.123+01:00","event":"peer_closed","remote":"203.0.113.9:27015",)"
         R"("seen_as":"[::1]:41022","reason":"run ended","to_local_datagrams":3,"to_local_bytes":120,)"
         R"("to_relay_datagrams":1,"to_relay_bytes":40})"},
        {json_event(PeerFiguresEvent{{{"203.0.113.9:27015", {3, 120, 1, 40}, "10:41:07"},
                                      {"198.51.100.2:9", {1, 1, 0, 0}, "10:40:59"}}},
                    t, "127.0.0.1"),
         R"({"time":"2026-12-15T10:41:07.123+01:00","event":"peer_figures","peers":[)"
         R"({"remote":"203.0.113.9:27015","to_local_datagrams":3,"to_local_bytes":120,"to_relay_datagrams":1,)"
         R"("to_relay_bytes":40,"last_active":"10:41:07"},)"
         R"({"remote":"198.51.100.2:9","to_local_datagrams":1,"to_local_bytes":1,"to_relay_datagrams":0,)"
         R"("to_relay_bytes":0,"last_active":"10:40:59"}]})"},
        {json_event(RelayMovedEvent{"203.0.113.7", "203.0.113.8"}, t, "127.0.0.1"),
         R"({"time":"2026-12-15T10:41:07.123+01:00","event":"relay_moved","from":"203.0.113.7","to":"203.0.113.8"})"},
        {json_local_service(false, {"::1", 53640}, t),
         R"({"time":"2026-12-15T10:41:07.123+01:00","event":"local_server","answering":false,)"
         R"("local_host":"::1","local_port":53640})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.line, c.expected);
        // One object has to stay on one line for a reader that takes the output line by line. The
        // error case whose message ends in a line feed tests this: the feed must come out as a
        // backslash and an "n".
        EXPECT_EQ(c.line.find('\n'), std::string::npos);
    }
}

// Each field gets a number of its own, so two fields swapped in the object would show. The loop
// needs all the listed members to have the same type, since it takes their addresses from one
// braced list.
TEST(JsonLines, FiguresCarryEveryFigureByItsName)
{
    TrafficFigures f;
    std::uint64_t n = 1;
    for (auto* field : {&f.to_local_datagrams, &f.to_local_bytes, &f.to_relay_datagrams, &f.to_relay_bytes,
                        &f.peers_open, &f.sessions_opened, &f.dropped_no_session, &f.dropped_send_failed,
                        &f.dropped_malformed, &f.dropped_foreign, &f.local_refused, &f.sessions_evicted})
        *field = n++;
    // Replaces the 2 from the loop. 1 << 40 is 1099511627776, which a 32-bit field would lose.
    f.to_local_bytes = 1ull << 40;  // beyond 32 bits
    // The object's "sessions_open" must be 5, the value of peers_open; a 99 there would mean that
    // the wrong field was used.
    f.sessions_open = 99;           // the pseudo remote's session counted: not what a user sees

    const auto object = nlohmann::json::parse(json_figures(f, "T"));
    // The whole object is compared, so a key for the drops by the lists, for long tokens or for
    // the backend would fail here while those fields are unset.
    EXPECT_EQ(object, nlohmann::json::parse(R"({"time":"T","event":"figures",
        "to_local_datagrams":1,"to_local_bytes":1099511627776,"to_relay_datagrams":3,"to_relay_bytes":4,
        "sessions_open":5,"sessions_opened":6,"dropped_no_session":7,"dropped_send_failed":8,
        "dropped_malformed":9,"dropped_foreign":10,"local_refused":11,"sessions_evicted":12})"));

    // The lists' drops are named once there are some.
    f.dropped_denied = 13;
    EXPECT_EQ(nlohmann::json::parse(json_figures(f, "T")).at("dropped_denied"), 13);
    // The same figures are filled further step by step, so each optional key is tested beside
    // those set before it.
    f.dropped_long_token = 14;
    EXPECT_EQ(nlohmann::json::parse(json_figures(f, "T")).at("dropped_long_token"), 14);

    // The readiness path goes by the system's name for its waits: "epoll" on Linux.
    f.backend = DataPathBackend::epoll;
    EXPECT_EQ(nlohmann::json::parse(json_figures(f, "T")).at("backend"), std::string(readiness_waits_name()));
}

// The relay socket's offloads: the line says only what is off and why; the
// object says both and why. Figures of a path that never asked for them (no
// offloads) keep their line as it was.
TEST(FigureLines, OffloadsSayWhatIsOffAndWhy)
{
    // Has a backend but no offload figures. Its line therefore already ends with the data path,
    // and the offload texts must follow after that.
    TrafficFigures base;
    base.backend = DataPathBackend::epoll;
    const std::string line = human_figures(base);
    // The reasons are the C library's texts for the error numbers, which
    // differ between systems.
    const std::string eio = std::strerror(EIO);
    // Each text is copied into a string because strerror may reuse its buffer at the next call.
    // The strings must also outlive cases, which keeps pointers into them.
    const std::string einval = std::strerror(EINVAL);
    const std::string enoprotoopt = std::strerror(ENOPROTOOPT);
    const struct {
        // The first value says that offload is off as a whole; the other two are the error numbers
        // of the refused segmented sends and coalesced receives, 0 for no refusal. Switched off as
        // a whole, both are false in the object and no reason is given.
        UdpOffloadFigures offload;
        std::string suffix;
        bool sends, receives;
        const char* sends_refused;     // nullptr: not in the object
        const char* receives_refused;  // likewise
    } cases[] = {
        {{}, "", true, true, nullptr, nullptr},
        {{true, 0, 0}, ", UDP offload off", false, false, nullptr, nullptr},
        {{false, EIO, 0}, ", segmented sends off (" + eio + ")", false, true, eio.c_str(), nullptr},
        {{false, 0, ENOPROTOOPT},
         ", coalesced receives off (" + enoprotoopt + ")",
         true,
         false,
         nullptr,
         enoprotoopt.c_str()},
        {{false, EINVAL, ENOPROTOOPT},
         ", segmented sends off (" + einval + "), coalesced receives off (" + enoprotoopt + ")",
         false,
         false,
         einval.c_str(),
         enoprotoopt.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        // A fresh copy for each case, so no offload result carries over to the next.
        TrafficFigures f = base;
        f.udp_offload = c.offload;
        EXPECT_EQ(human_figures(f), line + c.suffix);
        const auto object = nlohmann::json::parse(json_figures(f, "T"));
        EXPECT_EQ(object.at("segmented_sends"), c.sends);
        EXPECT_EQ(object.at("coalesced_receives"), c.receives);
        // A reason that does not apply must be missing from the object, not present as null or as
        // an empty text.
        EXPECT_EQ(object.contains("segmented_sends_refused"), c.sends_refused != nullptr);
        // at() throws for a missing key, so the text is read only where the case expects one.
        if (c.sends_refused) {
            EXPECT_EQ(object.at("segmented_sends_refused"), c.sends_refused);
        }
        EXPECT_EQ(object.contains("coalesced_receives_refused"), c.receives_refused != nullptr);
        if (c.receives_refused) {
            EXPECT_EQ(object.at("coalesced_receives_refused"), c.receives_refused);
        }
    }
    // Figures without any offload result are not the same as the first case, a default result:
    // that one reports both offloads as on, this one must not mention them.
    EXPECT_FALSE(nlohmann::json::parse(json_figures(base, "T")).contains("segmented_sends"));
}

// A refused bind to a remote IP's own source address: the line and the object
// say why; figures without one keep both as they were.
TEST(FigureLines, RefusedPeerSourceSaysWhy)
{
    // No backend is set, so the line has no data path part and the refusal directly follows the
    // counts.
    TrafficFigures f;
    const std::string line = human_figures(f);
    EXPECT_FALSE(nlohmann::json::parse(json_figures(f, "T")).contains("peer_source_refused"));
    // The field holds an error number, while both outputs give its text. The object has no such
    // key while the field is unset.
    f.peer_source_refused = EADDRNOTAVAIL;
    // The system's own text for the error (the C library's, wherever it runs).
    const std::string why = std::strerror(EADDRNOTAVAIL);
    EXPECT_EQ(human_figures(f), line + ", peers share one source (" + why + ")");
    EXPECT_EQ(nlohmann::json::parse(json_figures(f, "T")).at("peer_source_refused"), why);
}

// The broken-down time is filled in by hand, so the result depends neither on the clock nor on the
// time zone of the machine.
TEST(Stamps, LocalTimeForPeopleAndWithOffsetForMachines)
{
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so 11 is December.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 15;
    local.tm_hour = 10;
    local.tm_min = 41;
    local.tm_sec = 7;
    // The offset is in seconds and may be negative: -(3 * 3600 + 30 * 60) is -12600 and must give
    // -03:30, with the sign in front and the minutes positive. Milliseconds are padded to three
    // digits, so 9 becomes .009.
    const struct {
        int millis;
        long offset;
        const char* json;
    } cases[] = {
        {123, 3600, "2026-12-15T10:41:07.123+01:00"},
        {0, 0, "2026-12-15T10:41:07.000+00:00"},
        {9, -(3 * 3600 + 30 * 60), "2026-12-15T10:41:07.009-03:30"},
        {999, 5 * 3600 + 45 * 60, "2026-12-15T10:41:07.999+05:45"},
    };
    for (const auto& c : cases) {
        // The offset is only written behind the time and does not shift it: the hour stays 10 in
        // each case. The human form leaves out both the milliseconds and the offset.
        const Stamp s = stamp_of(local, c.millis, c.offset);
        EXPECT_EQ(s.human, "2026-12-15 10:41:07");
        EXPECT_EQ(s.json, c.json);
    }
}

}  // namespace
}  // namespace qm::cli
