#include "engine/run/status_events.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace qm;

// The names the command writes into its JSON lines.
TEST(StatusEvents, EachKindHasItsName)
{
    const std::pair<StatusEvent, const char*> cases[] = {
        {StageEvent{Stage::fetching}, "stage"},
        {RunningEvent{"example.net", 30001, 53640, "203.0.113.5"}, "running"},
        {HelloEvent{"09:05:01"}, "hello"},
        {ErrorEvent{"boom"}, "error"},
        {StoppedEvent{}, "stopped"},
        {WarningEvent{Trouble::renewal, true, "Renewal failed", "09:05:01"}, "warning"},
        {RelayMovedEvent{"203.0.113.5", "203.0.113.6"}, "relay_moved"},
    };
    for (const auto& [event, name] : cases)
        EXPECT_EQ(kind_name(event), name);
}

TEST(StatusEvents, AnErrorWithoutDescriptionSaysUnknownError)
{
    EXPECT_EQ(ErrorEvent{"boom"}.message, "boom");
    EXPECT_EQ(ErrorEvent{""}.message, "Unknown error");
}

TEST(StatusQueue, KeepsEveryEventInOrderAcrossThreads)
{
    StatusQueue q;
    EXPECT_FALSE(q.try_take());
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    std::vector<std::thread> threads;
    // Each event carries its producer and its number in the two ports.
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < per_producer; ++i)
                q.push(RunningEvent{"", p, i, ""});
        });
    // Drain while the producers run: order per producer must hold and nothing
    // may be lost or duplicated.
    std::vector<int> next(producers, 0);
    int taken = 0;
    auto drain = [&] {
        while (auto e = q.try_take()) {
            const auto& r = std::get<RunningEvent>(*e);
            const int p = r.tunnel_port;
            EXPECT_EQ(r.local_port, next[p]);
            next[p] = r.local_port + 1;
            ++taken;
        }
    };
    while (taken < producers * per_producer / 2)
        drain();
    for (auto& t : threads)
        t.join();
    drain();
    EXPECT_EQ(taken, producers * per_producer);
    EXPECT_FALSE(q.try_take());
}
