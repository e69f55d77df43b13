// The warnings' rules without a run: when a failed renewal says the tunnel
// expires, what ends the warning, and the local service's refusals as a
// warning that starts, is said again while they go on, and ends.

#include "engine/run/run_warnings.hpp"

#include "engine/task/clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

constexpr std::time_t START = 1'800'000'000;  // the run's start
constexpr std::time_t DAY = 24 * 3600;

WarningEvent renewal(bool holds, std::string message, std::time_t since)
{
    return {Trouble::renewal, holds, std::move(message), local_hms(since)};
}

std::string failed(std::time_t when, const std::string& reason, std::time_t expires)
{
    return "Renewal failed at " + local_hms(when) + " (" + reason + "); the tunnel expires by " +
           local_date_time(expires) + " unless a renewal succeeds";
}

// Until the first success the run's start stands for the last renewal; each
// failure renews the text but keeps when the failures began; a success ends
// the warning once, and the next failure counts from that success.
TEST(RenewalWarning, SaysWhenTheTunnelExpiresUntilARenewalSucceeds)
{
    RenewalWarning warning(START);
    EXPECT_EQ(warning.succeeded(START + 10), std::nullopt);  // nothing held: nothing ends
    EXPECT_EQ(warning.failed("Renew failed.", START + 70),
              renewal(true, failed(START + 70, "Renew failed.", START + 10 + DAY), START + 70));
    EXPECT_EQ(warning.failed("HTTP Error 401: Unauthorized", START + 130),
              renewal(true, failed(START + 130, "HTTP Error 401: Unauthorized", START + 10 + DAY), START + 70));
    EXPECT_EQ(warning.succeeded(START + 190),
              renewal(false,
                      "Renewal succeeded at " + local_hms(START + 190) + "; the tunnel expires at " +
                          local_date_time(START + 190 + DAY),
                      START + 70));
    EXPECT_EQ(warning.succeeded(START + 250), std::nullopt);
    EXPECT_EQ(warning.failed("Renew failed.", START + 310),
              renewal(true, failed(START + 310, "Renew failed.", START + 250 + DAY), START + 310));

    RenewalWarning never_renewed(START);
    EXPECT_EQ(never_renewed.failed("Could not connect", START + 1).message,
              failed(START + 1, "Could not connect", START + DAY));
}

TEST(AddressText, PutsAnIpv6AddressInBrackets)
{
    EXPECT_EQ(address_text("127.0.0.1", 53640), "127.0.0.1:53640");
    EXPECT_EQ(address_text("::1", 39811), "[::1]:39811");
    EXPECT_EQ(address_text("game-server.lan", 27015), "game-server.lan:27015");
}

TrafficFigures traffic(std::uint64_t to_local, std::uint64_t to_relay, std::uint64_t refused)
{
    TrafficFigures f;
    f.to_local_datagrams = to_local;
    f.to_relay_datagrams = to_relay;
    f.local_refused = refused;
    return f;
}

// The warning follows the watch's changes: refusals start it with their
// start's time, a reminder after REMIND_SEC repeats it as it was, an answer
// ends it; the next refusals start a new one.
TEST(LocalServerWarning, StartsIsRepeatedWhileRefusalsGoOnAndEnds)
{
    LocalServerWarning warning("127.0.0.1:53640");
    const std::string down = "Local server 127.0.0.1:53640 is not answering";
    const std::string up = "Local server 127.0.0.1:53640 is answering again";
    const double remind = LocalServiceWatch::REMIND_SEC;
    const struct {
        double t;
        TrafficFigures figures;
        std::optional<WarningEvent> expected;
    } steps[] = {
        {1, traffic(1, 1, 0), std::nullopt},
        {2, traffic(2, 1, 1), WarningEvent{Trouble::local_server, true, down, local_hms(START + 2)}},
        {3, traffic(3, 1, 2), std::nullopt},
        {2 + remind, traffic(4, 1, 3), WarningEvent{Trouble::local_server, true, down, local_hms(START + 2)}},
        {3 + remind, traffic(5, 2, 3), WarningEvent{Trouble::local_server, false, up, local_hms(START + 2)}},
        {4 + remind, traffic(6, 3, 3), std::nullopt},
        {5 + remind, traffic(7, 3, 4),
         WarningEvent{Trouble::local_server, true, down, local_hms(START + static_cast<std::time_t>(5 + remind))}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.t);
        EXPECT_EQ(warning.update(step.figures, step.t, START + static_cast<std::time_t>(step.t)), step.expected);
    }
}

}  // namespace
}  // namespace qm
