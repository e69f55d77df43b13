// The READY line qm-sandbox prints, as the tests read it, and the sandbox
// process itself: its line read from the real program on loopback.

#include "tests/common/sandbox_process.hpp"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

// One row of the table below: `name` becomes the end of the test's name, so it must be unique and
// made of letters, digits or underscores. A nullopt in `expected` means the line has to be refused
// as a whole.
struct ReadyCase {
    const char* name;
    std::string line;
    std::optional<ReadyLine> expected;
};

class ReadyLines : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(ReadyLines, AreReadIntoPortsAndTokens)
{
    // Compares two optionals: both empty is a match, one empty is not, and two values go through
    // ReadyLine's own ==, which covers the port, the relay address and the tunnel map.
    EXPECT_EQ(parse_ready_line(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadyLines,
    ::testing::Values(ReadyCase{"NoTunnel", "READY http=41234 relay=127.0.0.1", ReadyLine{41234, "127.0.0.1", {}}},
                      ReadyCase{"TwoTunnels", "READY http=8787 relay=127.0.0.2 tunnel=demo:30001 tunnel=other:30002",
                                ReadyLine{8787, "127.0.0.2", {{"demo", 30001}, {"other", 30002}}}},
                      // Blanks, ':' and '=' in a token arrive as %XX, so a word stays a word.
                      ReadyCase{"EncodedToken", "READY http=1 relay=127.0.0.1 tunnel=a%3Ab%20c%3D:5",
                                ReadyLine{1, "127.0.0.1", {{"a:b c=", 5}}}},
                      ReadyCase{"StrayPercentStays", "READY http=1 relay=127.0.0.1 tunnel=50%:5 tunnel=%zz:6",
                                ReadyLine{1, "127.0.0.1", {{"50%", 5}, {"%zz", 6}}}},
                      ReadyCase{"OtherFirstWord", "LISTENING http=8787 relay=127.0.0.1", std::nullopt},
                      ReadyCase{"Empty", "", std::nullopt},
                      ReadyCase{"NoHttpPort", "READY relay=127.0.0.1", std::nullopt},
                      ReadyCase{"HttpPortNotANumber", "READY http=80a relay=127.0.0.1", std::nullopt},
                      ReadyCase{"HttpPortOutOfRange", "READY http=65536 relay=127.0.0.1", std::nullopt},
                      ReadyCase{"TunnelWithoutPort", "READY http=1 relay=127.0.0.1 tunnel=demo", std::nullopt},
                      ReadyCase{"TunnelPortNotANumber", "READY http=1 relay=127.0.0.1 tunnel=demo:x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SandboxProcess, StartsWithItsReadyLineAndAnswersItsDebugEvents)
{
    // The blank in the token matters: the READY line is split at blanks, so the token has to
    // arrive encoded, as a%20b, and be decoded again for the lookup of "a b" below to find it.
    SandboxProcess sandbox({"--relay-ip", "127.0.0.3", "--tunnel", "a b:0:9"});
    EXPECT_GT(sandbox.ready().http_port, 0);
    EXPECT_EQ(sandbox.ready().relay_ip, "127.0.0.3");
    ASSERT_EQ(sandbox.ready().tunnels.size(), 1u);
    EXPECT_GT(sandbox.ready().tunnels.at("a b"), 0);
    EXPECT_EQ(sandbox.origin(), "http://127.0.0.1:" + std::to_string(sandbox.ready().http_port));
    const auto events = sandbox.events();
    // Ends the test here when there was no answer, as the next line dereferences the optional.
    ASSERT_TRUE(events.has_value());
    EXPECT_TRUE(events->is_array());
}

TEST(SandboxProcess, ThatRefusesItsArgumentsIsAnError)
{
    // The throw comes from the constructor, so no object exists and no destructor runs; the
    // constructor itself has to clear up what it had started.
    EXPECT_THROW(SandboxProcess({"--relay-ip", "10.0.0.1"}), std::runtime_error);
}

}  // namespace
}  // namespace qm::test
