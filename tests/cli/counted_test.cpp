// Counts in the command's lines: singular for exactly one, plural otherwise.

#include "text/counted.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Counted, OneIsSingularEveryOtherCountPlural)
{
    // 11 and 21 would come out wrong if the last digit alone chose the noun. The last case is the
    // largest 64-bit count, which a narrower or signed conversion would change.
    const struct {
        std::uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0 datagrams"},
        {1, "1 datagram"},
        {2, "2 datagrams"},
        {11, "11 datagrams"},
        {21, "21 datagrams"},
        {1000000, "1000000 datagrams"},
        {18446744073709551615ull, "18446744073709551615 datagrams"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(counted(c.n, "datagram", "datagrams"), c.text) << c.n;
    // Another pair of nouns: both forms come from the caller.
    EXPECT_EQ(counted(1, "byte", "bytes"), "1 byte");
    EXPECT_EQ(counted(3, "byte", "bytes"), "3 bytes");
}

}  // namespace
}  // namespace qm
