#include "settings/peer_lists.hpp"
#include "settings/run_config.hpp"
#include "settings/run_settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qm {
namespace {

constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(PeerListEntry, GoodEntriesAndTheirBlocks)
{
    const struct {
        const char* entry;
        Ip4Block block;
    } cases[] = {
        {"203.0.113.9", {ip(203, 0, 113, 9), ip(203, 0, 113, 9)}},
        {"0.0.0.0", {0, 0}},
        {"255.255.255.255", {UINT32_MAX, UINT32_MAX}},
        {"198.51.100.0/24", {ip(198, 51, 100, 0), ip(198, 51, 100, 255)}},
        {"10.0.0.0/8", {ip(10, 0, 0, 0), ip(10, 255, 255, 255)}},
        {"0.0.0.0/0", {0, UINT32_MAX}},
        {"1.2.3.4/32", {ip(1, 2, 3, 4), ip(1, 2, 3, 4)}},
        {"128.0.0.0/1", {ip(128, 0, 0, 0), UINT32_MAX}},
    };
    for (const auto& c : cases) {
        const auto block = parse_ip4_block(c.entry);
        ASSERT_TRUE(block) << c.entry;
        EXPECT_EQ(*block, c.block) << c.entry;
    }
}

TEST(PeerListEntry, MalformedEntriesAreRefused)
{
    for (const char* entry :
         {"",           "1.2.3",       "1.2.3.4.5", "1.2.3.",   ".1.2.3",   "1..2.3",     "256.0.0.1",  "10.0.0.300",
          "01.2.3.4",   "1.2.3.04",    "-1.2.3.4",  "+1.2.3.4", "1.2.3.4/", "1.2.3.4/33", "1.2.3.4/-1", "1.2.3.4/08",
          "1.2.3.4/24", "1.2.3.4/1/2", "a.b.c.d",   "1.2.3.4x", "::1",      "1.2.3.4:80", "1234.2.3.4", "1.2.3.4/ 24"})
        EXPECT_FALSE(parse_ip4_block(entry)) << entry;
}

std::vector<Ip4Block> blocks_of(const PeerListResult& result)
{
    if (const auto* error = std::get_if<PeerListError>(&result)) {
        ADD_FAILURE() << error->message;
        return {};
    }
    return std::get<std::vector<Ip4Block>>(result);
}

std::string error_of(const PeerListResult& result)
{
    const auto* error = std::get_if<PeerListError>(&result);
    return error ? error->message : "(no error)";
}

TEST(PeerListText, CommasAndWhiteSpaceSeparateEntries)
{
    const Ip4Block one{ip(1, 2, 3, 4), ip(1, 2, 3, 4)};
    const Ip4Block net{ip(10, 0, 0, 0), ip(10, 0, 0, 255)};
    const struct {
        const char* text;
        std::vector<Ip4Block> blocks;
    } cases[] = {
        {"", {}},
        {" \t ", {}},
        {",,", {}},
        {"1.2.3.4", {one}},
        {"1.2.3.4,10.0.0.0/24", {one, net}},
        {"1.2.3.4, 10.0.0.0/24", {one, net}},
        {" 1.2.3.4\t10.0.0.0/24\n", {one, net}},
        {"1.2.3.4 ,, 10.0.0.0/24,", {one, net}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blocks_of(parse_peer_list_text("QM_DENY", c.text)), c.blocks) << c.text;
}

TEST(PeerListText, TheMessageNamesTheVariableAndTheEntry)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"1.2.3.4, 10.0.0.300", "QM_DENY: \"10.0.0.300\" is not an IPv4 address or CIDR block"},
        {"1.2.3.4/33", "QM_DENY: \"1.2.3.4/33\" is not an IPv4 address or CIDR block"},
        {"1.2.3.4/24", "QM_DENY: \"1.2.3.4/24\" has bits set past its prefix (the block would be 1.2.3.0/24)"},
        // A comment is only a file's.
        {"1.2.3.4 # ban", "QM_DENY: \"#\" is not an IPv4 address or CIDR block"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(parse_peer_list_text("QM_DENY", c.text)), c.message) << c.text;
}

TEST(PeerListFile, CommentsBlankLinesAndSeveralEntriesALine)
{
    const auto blocks = blocks_of(parse_peer_list_file("/etc/x/deny", "# banned by hand\n"
                                                                      "\n"
                                                                      "203.0.113.9\n"
                                                                      "198.51.100.0/24 192.0.2.1, 192.0.2.2 # cheats\n"
                                                                      "   \t\r\n"
                                                                      "#192.0.2.3\n"
                                                                      "192.0.2.4\r\n"
                                                                      "192.0.2.5"));
    EXPECT_EQ(blocks, (std::vector<Ip4Block>{{ip(203, 0, 113, 9), ip(203, 0, 113, 9)},
                                             {ip(198, 51, 100, 0), ip(198, 51, 100, 255)},
                                             {ip(192, 0, 2, 1), ip(192, 0, 2, 1)},
                                             {ip(192, 0, 2, 2), ip(192, 0, 2, 2)},
                                             {ip(192, 0, 2, 4), ip(192, 0, 2, 4)},
                                             {ip(192, 0, 2, 5), ip(192, 0, 2, 5)}}));
}

TEST(PeerListFile, TheMessageNamesTheFileTheLineAndTheEntry)
{
    const struct {
        const char* contents;
        const char* message;
    } cases[] = {
        {"1.2.3.4\n# two\n1.2.3.4/33\n", "/etc/x/deny: line 3: \"1.2.3.4/33\" is not an IPv4 address or CIDR block"},
        {"1.2.3.4 banned\n", "/etc/x/deny: line 1: \"banned\" is not an IPv4 address or CIDR block"},
        {"\n\n\n\n10.0.0.1/8", "/etc/x/deny: line 5: \"10.0.0.1/8\" has bits set past its prefix (the block would be "
                               "10.0.0.0/8)"},
        {"1.2.3.4 \xff\n", "/etc/x/deny: line 1: \"\xef\xbf\xbd\" is not an IPv4 address or CIDR block"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(parse_peer_list_file("/etc/x/deny", c.contents)), c.message) << c.contents;
}

TEST(PeerFilter, DeniedWhenInTheDenyListOrOutsideAnAllowListSet)
{
    const auto lists = [](const char* allow, const char* deny) { return peer_lists_from(allow, deny); };
    const struct {
        PeerLists lists;
        std::uint32_t remote;
        bool refused;
    } cases[] = {
        {{}, ip(203, 0, 113, 9), false},
        {lists("", ""), ip(203, 0, 113, 9), false},
        {lists("", "203.0.113.9"), ip(203, 0, 113, 9), true},
        {lists("", "203.0.113.9"), ip(203, 0, 113, 10), false},
        {lists("", "198.51.100.0/24"), ip(198, 51, 100, 0), true},
        {lists("", "198.51.100.0/24"), ip(198, 51, 100, 255), true},
        {lists("", "198.51.100.0/24"), ip(198, 51, 101, 0), false},
        {lists("", "198.51.100.0/24"), ip(198, 51, 99, 255), false},
        {lists("", "0.0.0.0/0"), ip(1, 1, 1, 1), true},
        {lists("", "255.255.255.255"), UINT32_MAX, true},
        {lists("10.0.0.0/8", ""), ip(10, 9, 8, 7), false},
        {lists("10.0.0.0/8", ""), ip(11, 0, 0, 0), true},
        // The deny list wins over the allow list.
        {lists("10.0.0.0/8", "10.1.0.0/16"), ip(10, 1, 2, 3), true},
        {lists("10.0.0.0/8", "10.1.0.0/16"), ip(10, 2, 0, 0), false},
        // Overlapping and touching blocks, in any order, are one range.
        {lists("1.0.0.4/30 1.0.0.0/30 1.0.0.2 1.0.0.16/28", ""), ip(1, 0, 0, 7), false},
        {lists("1.0.0.4/30 1.0.0.0/30 1.0.0.2 1.0.0.16/28", ""), ip(1, 0, 0, 8), true},
        {lists("1.0.0.4/30 1.0.0.0/30 1.0.0.2 1.0.0.16/28", ""), ip(1, 0, 0, 31), false},
        {lists("1.0.0.4/30 1.0.0.0/30 1.0.0.2 1.0.0.16/28", ""), ip(1, 0, 0, 32), true},
        {lists("128.0.0.0/1 0.0.0.0/1", ""), ip(127, 255, 255, 255), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeerFilter(c.lists).refuses(c.remote), c.refused) << c.remote;
}

TEST(PeerLists, TheVariablesFailTheSettingWithTheirMessage)
{
    const std::map<std::string, std::string> vars{{"QM_ALLOW", "10.0.0.0/8"}, {"QM_DENY", "10.0.0.300"}};
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
    const RunSettings settings = run_settings_from(lookup, "example.org");
    ASSERT_FALSE(settings.peer_lists.ok());
    EXPECT_EQ(settings.peer_lists.error(), "QM_DENY: \"10.0.0.300\" is not an IPv4 address or CIDR block");

    PeerLists both = peer_lists_from("1.2.3.4", "5.6.7.8");
    both.add(peer_lists_from("9.9.9.9", std::nullopt));
    EXPECT_EQ(both.allow.size(), 2u);
    EXPECT_EQ(both.deny.size(), 1u);
}

}  // namespace
}  // namespace qm
