// What the command reports for servers, in its pure parts: when the watchdog
// is fed, and what the status board answers as the run's events come.

#include "quillmere-tunnel/watchdog_pets.hpp"

#if QM_STATUS_ENDPOINT
#include "quillmere-tunnel/status_board.hpp"
#endif

#include <gtest/gtest.h>

namespace qm::cli {
namespace {

// Steps of (time, heartbeat, whether the loop must beat) and whether a pet
// is due at each, for a watchdog of 10 s (a pet every 5 s at most).
struct PetStep {
    // Seconds, handed in by the caller, so half a minute of silence is tested without sleeping.
    double now;
    // Only a change in this count proves a turn, not its size: 4 is accepted at the first question
    // and refused when it comes again.
    std::uint64_t beat;
    bool loop_must_beat;
    bool due;
};

// Two conditions have to meet: half the interval has passed since the last pet, and, where the
// loop must beat, the heartbeat has moved. At 14.9 the count has gone from 9 to 20, yet only 4.9 s
// have passed since the pet at 10, so the answer is no; at 15 it is yes. In the second case 30 s
// with the count still at 4 earn nothing, and a single beat to 5 at 31 brings the pet at once.
TEST(WatchdogPets, FeedOnlyWhileTheLoopBeatsWhereItMust)
{
    const struct {
        const char* name;
        std::vector<PetStep> steps;
    } cases[] = {
        {"every half interval while the loop beats",
         {{0, 0, false, true},
          {1, 0, false, false},
          {5, 0, false, true},
          {6, 3, true, false},
          {10, 9, true, true},
          {14.9, 20, true, false},
          {15, 21, true, true}}},
        {"a loop that stops beating is not vouched for",
         {{0, 4, true, true}, {5, 4, true, false}, {9, 4, true, false}, {30, 4, true, false}, {31, 5, true, true}}},
        {"without a loop to turn, the command's own turns are enough",
         {{0, 7, true, true}, {5, 7, false, true}, {10, 7, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, as the first question to a new one is answered yes.
        WatchdogPets pets(10.0);
        // The order of the steps matters: a yes counts as the pet given, and the next wait is
        // measured from it.
        for (const auto& step : c.steps)
            EXPECT_EQ(pets.due(step.now, step.beat, step.loop_must_beat), step.due) << "at " << step.now;
    }
}

TEST(WatchdogPets, ANewRunsLoopMustBeatFromZero)
{
    WatchdogPets pets(2.0);
    EXPECT_TRUE(pets.due(0, 40, true));
    // Without this the fall from 40 to 0 could pass for a change, or a small count for an old one;
    // the new run is measured from zero.
    pets.run_started();
    // The new loop's heartbeat stands at zero: no proof yet.
    EXPECT_FALSE(pets.due(1, 0, true));
    // The refusal at 1 did not restart the wait: the last pet was at 0, so at 1.1 the half
    // interval of 1 s is over and one beat is enough.
    EXPECT_TRUE(pets.due(1.1, 1, true));
}

#if QM_STATUS_ENDPOINT
// One board is taken through a whole run, so each answer rests on the events before it and the
// blocks can't be reordered.
TEST(StatusBoard, HealthSaysWhyTheTunnelDoesNotServe)
{
    StatusBoard board;
    const auto health = [&board] { return board.health(); };
    board.run_started();
    EXPECT_EQ(health().status, 503);
    EXPECT_EQ(health().body, "not running yet: starting\n");
    board.event(StageEvent{Stage::fetching});
    EXPECT_EQ(health().body, "not running yet: Fetching tunnel...\n");
    board.event(RunningEvent{"127.0.0.1", 4000, 53000, "127.0.0.2"});
    board.event(StageEvent{Stage::running});
    EXPECT_EQ(health().status, 200);
    EXPECT_EQ(health().body, "ok\n");

    // Each warning while it holds, with when it began; the escape of a
    // control character from elsewhere.
    board.event(WarningEvent{Trouble::renewal, true, "Renewal failed: bad\x1b[2J", "10:00:01"});
    // A second trouble stands beside the first; each gets its own line in the body.
    board.event(WarningEvent{Trouble::relay, true, "The relay refuses the HELLOs", "10:00:02"});
    EXPECT_EQ(health().status, 503);
    EXPECT_EQ(health().body,
              "Renewal failed: bad\\x1b[2J (since 10:00:01)\nThe relay refuses the HELLOs (since 10:00:02)\n");
    // The end of a warning is matched by its kind, since its text and time are empty here. The
    // relay's line stays.
    board.event(WarningEvent{Trouble::renewal, false, "", ""});
    EXPECT_EQ(health().body, "The relay refuses the HELLOs (since 10:00:02)\n");
    board.event(WarningEvent{Trouble::relay, false, "", ""});
    EXPECT_EQ(health().status, 200);

    // The local server's, in the metrics too.
    board.event(WarningEvent{Trouble::local_server, true, "Local server 127.0.0.1:53000 is not answering", "10:00:03"});
    EXPECT_EQ(health().body, "Local server 127.0.0.1:53000 is not answering (since 10:00:03)\n");
    EXPECT_NE(board.metrics().find("quillmere_tunnel_local_server_answering 0\n"), std::string::npos);
    // The flag decides, not the text: this event has a message too, yet health returns to 200.
    board.event(
        WarningEvent{Trouble::local_server, false, "Local server 127.0.0.1:53000 is answering again", "10:00:03"});
    EXPECT_EQ(health().status, 200);
    EXPECT_NE(board.metrics().find("quillmere_tunnel_local_server_answering 1\n"), std::string::npos);

    board.event(StageEvent{Stage::stopping});
    EXPECT_EQ(health().body, "stopping\n");
    // The error comes before the stop, which has no reason of its own; the board keeps the message
    // for this answer and for the wait that follows.
    board.event(ErrorEvent{"Could not connect to the service"});
    board.event(StoppedEvent{});
    EXPECT_EQ(health().body, "stopped: Could not connect to the service\n");
    board.retry_wait(20);
    EXPECT_EQ(health().body, "waiting 20 s before trying again: Could not connect to the service\n");
}

// Figures start anew with each run while the metrics must not fall: 5 and 3 datagrams give 8, and
// the first run's 2 failed renewals remain though the second reports none.
TEST(StatusBoard, CountersAddUpEveryRunAndPeersFollowTheirEvents)
{
    StatusBoard board;
    TrafficFigures first;
    first.to_local_datagrams = 5;
    first.renewals_failed = 2;
    board.run_started();
    board.figures(first);
    board.event(StoppedEvent{});
    TrafficFigures second;
    second.to_local_datagrams = 3;
    board.run_started();
    board.figures(second);
    const std::string metrics = board.metrics();
    // The newline in the searched text pins the whole value; without it 8 would match 80 as well.
    EXPECT_NE(metrics.find("quillmere_tunnel_datagrams_total{direction=\"to_local\"} 8\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("quillmere_tunnel_renewals_total{result=\"failed\"} 2\n"), std::string::npos) << metrics;
    // No HELLO yet: no such sample.
    EXPECT_EQ(metrics.find("quillmere_tunnel_seconds_since_hello "), std::string::npos) << metrics;

    board.event(PeerOpenedEvent{"203.0.113.9:27015", "127.84.3.17:41022"});
    board.event(PeerOpenedEvent{"198.51.100.7:5000", "127.9.8.7:41023"});
    // Figures find their peer by the remote address. The four numbers are datagrams and bytes to
    // the local server, then the same to the relay.
    board.event(PeerFiguresEvent{{{"203.0.113.9:27015", {3, 120, 1, 40}, "10:41:07"}}});
    board.event(PeerClosedEvent{"198.51.100.7:5000", "127.9.8.7:41023", PeerEnd::idle, {}});
    EXPECT_EQ(board.peers_json(),
              R"({"peers":[{"last_active":"10:41:07","remote":"203.0.113.9:27015","seen_as":"127.84.3.17:41022",)"
              R"("to_local_bytes":120,"to_local_datagrams":3,"to_relay_bytes":40,"to_relay_datagrams":1}]})"
              "\n");
    // The first peer had no closing event; the stop alone must clear it from the list.
    board.event(StoppedEvent{});
    EXPECT_EQ(board.peers_json(), "{\"peers\":[]}\n");
}
#endif

}  // namespace
}  // namespace qm::cli
