#include "engine/status_events.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace qm;

TEST(StatusEvents, RecordsCarryTheirNamedFields)
{
    const auto running = running_event("example.net", 30001, 53640, "203.0.113.5");
    EXPECT_EQ(running.kind, "running");
    EXPECT_EQ(running.text("public_host"), "example.net");
    EXPECT_EQ(running.integer("tunnel_port"), 30001);
    EXPECT_EQ(running.integer("local_port"), 53640);
    EXPECT_EQ(running.text("relay_host"), "203.0.113.5");
    EXPECT_EQ(running.text("tunnel_port"), std::nullopt);  // an integer, not a text
    EXPECT_EQ(stage_event(STAGE_FETCHING).text("stage"), "Fetching tunnel...");
    EXPECT_EQ(hello_event("09:05:01").text("when"), "09:05:01");
    EXPECT_EQ(error_event("boom").text("message"), "boom");
    EXPECT_EQ(error_event("").text("message"), "Unknown error");
    EXPECT_EQ(stopped_event().kind, "stopped");
    EXPECT_TRUE(stopped_event().fields.empty());
}

TEST(StatusQueue, KeepsEveryEventInOrderAcrossThreads)
{
    StatusQueue q;
    EXPECT_FALSE(q.try_take());
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < per_producer; ++i)
                q.push({"stage", {{"p", p}, {"i", i}}});
        });
    // Drain while the producers run: order per producer must hold and nothing
    // may be lost or duplicated.
    std::vector<int> next(producers, 0);
    int taken = 0;
    auto drain = [&] {
        while (auto e = q.try_take()) {
            int p = *e->integer("p");
            EXPECT_EQ(*e->integer("i"), next[p]);
            next[p] = *e->integer("i") + 1;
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
