// Every text the engine shows to the user, pinned in one place.

#include "engine/run/engine_texts.hpp"
#include "engine/run/status_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

// Both sides are compared as whole strings, so a changed capital, full stop or quotation mark is
// enough to fail. A deliberate rewording has to be made here as well as in the engine.
TEST(EngineTexts, ExactTexts)
{
    namespace t = engine_text;
    // Fixed texts are converted to std::string so that they share one table with the texts built
    // from an argument. For those, the argument must appear unchanged in its place, as
    // relay.example does between its single quotes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(t::STAGE_FETCHING), "Fetching tunnel..."},
        {std::string(t::STAGE_RUNNING), "Running"},
        {std::string(t::STAGE_STOPPING), "Stopping..."},
        {std::string(t::UNKNOWN_ERROR), "Unknown error"},
        {t::relay_not_ipv4("relay.example"),
         "The relay address lookup gave 'relay.example', which is not an IPv4 address"},
        {t::relay_socket_failed("Too many open files"), "Could not open the relay socket: Too many open files"},
        {t::local_socket_failed("Too many open files"),
         "Could not open the local socket of the tunnel: Too many open files"},
        {t::could_not_start("Resource temporarily unavailable"),
         "Could not start the tunnel: Resource temporarily unavailable"},
        {t::io_uring_unavailable("io_uring_setup: Operation not permitted"),
         "QM_DATA_PATH is io_uring, but io_uring cannot be used here: io_uring_setup: Operation not permitted"},
        {std::string(t::IO_URING_NOT_BUILT), "io_uring: not available in this build"},
        {std::string(t::IO_URING_DROPS_COMPLETIONS), "io_uring: completions may be dropped on this kernel"},
        {std::string(t::IO_URING_OPERATION_MISSING), "io_uring: an operation the data path needs is missing"},
        {t::call_failed("eventfd", "Too many open files"), "eventfd: Too many open files"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists every text that differs.
    for (const auto& [got, expected] : cases)
        EXPECT_EQ(got, expected);
}

// What each stage shows, through the one function every consumer uses.
TEST(EngineTexts, StageTexts)
{
    // The constants behind these texts are pinned above. This table catches a stage that is mapped
    // to the wrong one of them.
    const std::pair<Stage, const char*> cases[] = {
        {Stage::fetching, "Fetching tunnel..."},
        {Stage::running, "Running"},
        {Stage::stopping, "Stopping..."},
    };
    for (const auto& [stage, text] : cases)
        EXPECT_EQ(stage_text(stage), text);
}

}  // namespace
}  // namespace qm
