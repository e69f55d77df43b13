// The session cap: half the ephemeral port range and half the descriptors
// beyond the reserve, whichever is fewer, lowered (never raised) by the
// setting; and the port range as the system writes it.

#include "engine/data_path/session_cap.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(SessionCap, WellBelowDescriptorsAndPorts)
{
    constexpr PortRange LINUX_DEFAULT{32768, 60999};  // 28,232 ports
    const struct {
        const char* name;
        std::uint64_t descriptor_limit;
        std::size_t reserve;
        PortRange ports;
        std::size_t lowered;
        std::size_t cap;
    } cases[] = {
        {"the packaged unit's limit: the ports decide", 65536, 64, LINUX_DEFAULT, 0, 14116},
        {"a 20,000 limit: the descriptors decide", 20000, 64, LINUX_DEFAULT, 0, 9968},
        {"no descriptor limit", 0, 64, LINUX_DEFAULT, 0, 14116},
        {"a desktop's 1,024", 1024, 64, LINUX_DEFAULT, 0, 480},
        {"a narrow port range", 65536, 64, {50000, 50099}, 0, 50},
        {"the fallback range", 0, 64, FALLBACK_PORT_RANGE, 0, 8192},
        {"the setting lowers it", 65536, 64, LINUX_DEFAULT, 500, 500},
        {"the setting never raises it", 20000, 64, LINUX_DEFAULT, 1'000'000, 9968},
        {"a limit within the reserve: one session still", 50, 64, LINUX_DEFAULT, 0, 1},
        {"a single port: one session still", 0, 64, {40000, 40000}, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_cap(c.descriptor_limit, c.reserve, c.ports, c.lowered), c.cap) << c.name;
}

TEST(SessionCap, PortRangeAsTheSystemWritesIt)
{
    const struct {
        const char* text;
        std::optional<PortRange> range;
    } cases[] = {
        {"32768\t60999\n", PortRange{32768, 60999}},
        {"1024 65535", PortRange{1024, 65535}},
        {"  40000   40000  \n", PortRange{40000, 40000}},
        {"60999\t32768\n", std::nullopt},  // first above last
        {"32768\n", std::nullopt},
        {"", std::nullopt},
        {"32768\t65536\n", std::nullopt},  // not a port
        {"-1\t60999\n", std::nullopt},
        {"32768\t60999 7\n", std::nullopt},
        {"32768x60999\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_port_range(c.text), c.range) << '"' << c.text << '"';
    EXPECT_GE(ephemeral_port_range().size(), 1u);
}

}  // namespace
}  // namespace qm
