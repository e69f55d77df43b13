#include "engine/formats/datagram_formats.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qm;
using namespace std::string_literals;

namespace {

// Takes ints because a value such as 0xC0 would be a narrowing error in a list of signed chars.
// Zero becomes a real byte, where a plain string literal would end.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// On the wire this is C0 00 02 01 13 88: four address bytes, then port 5000 = 0x1388 with the high
// byte first.
const Remote TEST_NET_REMOTE{{192, 0, 2, 1}, 5000};

}  // namespace

TEST(Ip4Text, PacksOnlyDottedQuads)
{
    struct Case { std::string text; std::optional<Ip4Bytes> expected; };
    const Case cases[] = {
        {"192.0.2.1", Ip4Bytes{192, 0, 2, 1}},
        {"0.0.0.0", Ip4Bytes{0, 0, 0, 0}},
        {"255.255.255.255", Ip4Bytes{255, 255, 255, 255}},
        {"256.0.0.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"example.com", std::nullopt},
        {"1.2.3.4\0"s, std::nullopt},
        {"::1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_pack_ip4(c.text), c.expected);
    }
    EXPECT_EQ(_unpack_ip4({10, 0, 255, 7}), "10.0.255.7");
    // All zeros stand for "no remote known": v1 and unframed datagrams have no room for an address
    // and are reported with this value.
    EXPECT_EQ(pseudo_remote.host(), "0.0.0.0");
    EXPECT_EQ(pseudo_remote.port, 0);
}

TEST(UpstreamFrames, HelloAndV1AndV2Bytes)
{
    const auto p = make_upstream_prefixes("tok");
    EXPECT_EQ(p.hello_msg, "QMHELLO|tok");
    // The remote is passed but leaves no trace in v1, whose only fields are the token and the
    // payload.
    EXPECT_EQ(build_upstream(p, false, TEST_NET_REMOTE, "pay"), "QMU|tok|pay");
    // A length byte (3 for "tok") replaces the separators of v1, so the token's end is known
    // without searching for a "|".
    EXPECT_EQ(build_upstream(p, true, TEST_NET_REMOTE, "pay"),
              "QMU2\x03tok"s + bytes({0xC0, 0x00, 0x02, 0x01, 0x13, 0x88}) + "pay");
    // The pseudo remote goes out as six zero bytes.
    EXPECT_EQ(build_upstream(p, true, pseudo_remote, "x"), "QMU2\x03tok"s + std::string(6, '\0') + "x");
    // The payload is carried unchanged, NUL bytes included.
    EXPECT_EQ(build_upstream(p, false, pseudo_remote, "\0\xff"s), "QMU|tok|\0\xff"s);
}

TEST(UpstreamFrames, SizesFollowTokenLength)
{
    // Token lengths around the v2 limit: 120 still fits, 121 is dropped in v2
    // only; HELLO and v1 have no limit.
    for (std::size_t n : {0u, 1u, 119u, 120u, 121u, 255u, 300u}) {
        SCOPED_TRACE(n);
        const std::string token(n, 't');
        const std::string payload(7, 'p');
        const auto p = make_upstream_prefixes(token);
        // The 8 is "QMHELLO|"; no separator follows the token here, unlike in the v1 prefix.
        EXPECT_EQ(p.hello_msg.size(), 8 + n);
        // "QMU|" is 4 and the closing separator 1, so a 300-byte token with this payload gives 312
        // bytes.
        EXPECT_EQ(build_upstream(p, false, TEST_NET_REMOTE, payload)->size(), 4 + n + 1 + 7);
        auto v2 = build_upstream(p, true, TEST_NET_REMOTE, payload);
        if (n <= MAX_V2_TOKEN) {
            // Leaves the test before the empty result could be dereferenced below. At the limit of
            // 120 the size is 4 + 1 + 120 + 6 + 7 = 138.
            ASSERT_TRUE(v2);
            EXPECT_EQ(v2->size(), 4 + 1 + n + 6 + 7);
            EXPECT_EQ(static_cast<unsigned char>((*v2)[4]), n);
        } else {
            // A token over the limit yields no datagram at all, neither a truncated token nor a
            // fallback to v1.
            EXPECT_FALSE(v2);
        }
    }
    EXPECT_EQ(static_cast<unsigned char>(make_upstream_prefixes(std::string(120, 'a')).up_prefix_v2->at(4)), 0x78);
}

TEST(UpstreamFrames, TokenIsUsedAsUtf8BytesUnchanged)
{
    const std::string token = "t\xC3\xA9|\"x";  // "té|\"x" in UTF-8
    const auto p = make_upstream_prefixes(token);
    EXPECT_EQ(p.hello_msg, "QMHELLO|" + token);
    EXPECT_EQ(p.up_prefix_v1, "QMU|" + token + "|");
    // The length counts bytes, not characters: the five characters of this token take six bytes,
    // since the accented letter needs two.
    EXPECT_EQ(p.up_prefix_v2, "QMU2\x06"s + token);
}

TEST(DownstreamFrames, Classification)
{
    using K = Downstream::Kind;
    struct Case {
        const char* name;
        std::string datagram;
        K kind;
        // Kept apart from the kind because a frame can be dropped for its empty payload and still
        // announce v2.
        bool switches;
        Remote remote;
        std::string payload;
    };
    // The complete v2 header is ten bytes: four of prefix, four of address, two of port.
    const std::string v2_head = "QMD2" + bytes({0xC0, 0x00, 0x02, 0x01, 0x13, 0x88});
    // Only the front of a datagram decides its kind, so "QMD2" inside a v1 payload stays payload.
    // Anything without a downstream prefix is passed on whole as unframed, even if it looks like
    // an upstream frame.
    const Case cases[] = {
        {"empty", "", K::dropped, false, {}, ""},
        {"v2 nine bytes", "QMD2" + bytes({1, 2, 3, 4, 5}), K::dropped, false, {}, ""},
        {"v2 header only switches", v2_head, K::dropped, true, TEST_NET_REMOTE, ""},
        {"v2 with payload", v2_head + "hi", K::v2, true, TEST_NET_REMOTE, "hi"},
        {"v2 pseudo remote", "QMD2" + std::string(6, '\0') + "p", K::v2, true, pseudo_remote, "p"},
        {"v1 prefix only", "QMD|", K::dropped, false, {}, ""},
        {"v1 with payload", "QMD|abc", K::v1, false, pseudo_remote, "abc"},
        {"v1 payload may look framed", "QMD|QMD2xxxxxx", K::v1, false, pseudo_remote, "QMD2xxxxxx"},
        {"unframed", "abc", K::unframed, false, pseudo_remote, "abc"},
        {"short unframed", "Q", K::unframed, false, pseudo_remote, "Q"},
        {"QMD alone", "QMD", K::unframed, false, pseudo_remote, "QMD"},
        {"hello from relay", "QMHELLO|tok", K::unframed, false, pseudo_remote, "QMHELLO|tok"},
        {"upstream v1 from relay", "QMU|tok|x", K::unframed, false, pseudo_remote, "QMU|tok|x"},
        {"upstream v2 from relay", "QMU2\x01t123456x", K::unframed, false, pseudo_remote, "QMU2\x01t123456x"},
        {"lower case", "qmd|abc", K::unframed, false, pseudo_remote, "qmd|abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Downstream d = classify_downstream(c.datagram);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.switches_to_v2, c.switches);
        // A dropped datagram promises nothing about its remote or payload, so those columns are
        // not compared for such rows.
        if (c.kind != K::dropped) {
            EXPECT_EQ(d.remote, c.remote);
            EXPECT_EQ(std::string(d.payload), c.payload);
        }
    }
}

TEST(DownstreamFrames, EveryPrefixOfAFrameIsHandledCleanly)
{
    // Each truncation of a valid v2 frame must classify without reading past
    // its end: below the header it is dropped (or unframed below the prefix),
    // from the header on it switches and carries what is left.
    const std::string frame = "QMD2" + bytes({198, 51, 100, 7, 0xFF, 0xFE}) + "payload";
    // The upper bound is inclusive, so the whole 17-byte frame is tried as well as each shorter
    // cut.
    for (std::size_t len = 0; len <= frame.size(); ++len) {
        SCOPED_TRACE(len);
        // A string of its own, so that the bytes after the cut are not simply the rest of the
        // frame.
        const std::string cut = frame.substr(0, len);
        const Downstream d = classify_downstream(cut);
        if (len == 0) {
            EXPECT_EQ(d.kind, Downstream::Kind::dropped);
        } else if (len < 4) {
            EXPECT_EQ(d.kind, Downstream::Kind::unframed);
            EXPECT_EQ(d.payload.size(), len);
        } else if (len < DOWN2_HEADER_SIZE) {
            // Lengths 4 to 9: the prefix is there but the remote is incomplete, so the frame must
            // not switch the client to v2.
            EXPECT_EQ(d.kind, Downstream::Kind::dropped);
            EXPECT_FALSE(d.switches_to_v2);
        } else {
            EXPECT_TRUE(d.switches_to_v2);
            // The port's bytes differ and both have the top bit set, which exposes a swapped order
            // or a sign extension.
            EXPECT_EQ(d.remote, (Remote{{198, 51, 100, 7}, 0xFFFE}));
            EXPECT_EQ(d.payload.size(), len - DOWN2_HEADER_SIZE);
            // Exactly ten bytes leave an empty payload, hence dropped although it switches; twelve
            // would be v2 carrying "pa".
            EXPECT_EQ(d.kind, len == DOWN2_HEADER_SIZE ? Downstream::Kind::dropped : Downstream::Kind::v2);
        }
    }
}

TEST(UpstreamFrames, RelaySideUnframing)
{
    // The relay knows its tunnel's token; what the client built for it comes
    // back as the same remote and payload, anything else is refused with its
    // reason.
    using K = Upstream::Kind;
    struct Case {
        const char* name;
        std::string datagram;
        K kind;
        Remote remote;
        std::string payload;
    };
    const std::string remote6 = bytes({0xC0, 0x00, 0x02, 0x01, 0x13, 0x88});
    // A length of 0xFF asks for 255 token bytes where only 12 bytes follow, so the frame is short,
    // not of an unknown token. In v1 the token must be followed directly by "|": "toke" starts
    // with "tok" but is refused, and so is "tok" at the very end.
    const Case cases[] = {
        {"v2", "QMU2\x03tok"s + remote6 + "pay", K::v2, TEST_NET_REMOTE, "pay"},
        {"v2 empty payload", "QMU2\x03tok"s + remote6, K::v2, TEST_NET_REMOTE, ""},
        {"v2 pseudo remote", "QMU2\x03tok"s + std::string(6, '\0') + "\0x"s, K::v2, pseudo_remote, "\0x"s},
        {"v2 no length byte", "QMU2", K::short_v2, {}, ""},
        {"v2 remote cut", "QMU2\x03tok"s + remote6.substr(0, 5), K::short_v2, {}, ""},
        {"v2 length past the end", "QMU2\xFFtok"s + remote6 + "pay", K::short_v2, {}, ""},
        {"v2 other token", "QMU2\x03tik"s + remote6 + "pay", K::unknown_token, {}, ""},
        {"v2 shorter token", "QMU2\x02to"s + remote6 + "pay", K::unknown_token, {}, ""},
        {"v1", "QMU|tok|pay", K::v1, pseudo_remote, "pay"},
        {"v1 empty payload", "QMU|tok|", K::v1, pseudo_remote, ""},
        {"v1 payload with separators", "QMU|tok||a|", K::v1, pseudo_remote, "|a|"},
        {"v1 no separator", "QMU|tok", K::unknown_token, {}, ""},
        {"v1 longer token", "QMU|toke|pay", K::unknown_token, {}, ""},
        {"v1 other token", "QMU|tik|pay", K::unknown_token, {}, ""},
        {"unframed", "pay", K::unframed, {}, ""},
        {"downstream frame", "QMD|pay", K::unframed, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Upstream u = unframe_upstream(c.datagram, "tok");
        EXPECT_EQ(u.kind, c.kind);
        // For a refused datagram only the reason counts; its other fields are left unchecked.
        if (c.kind == K::v1 || c.kind == K::v2) {
            EXPECT_EQ(u.token, "tok");
            EXPECT_EQ(u.remote, c.remote);
            EXPECT_EQ(std::string(u.payload), c.payload);
        }
    }

    // A token holding "|" is matched whole, and the frames the client builds
    // for it unframe to what went in.
    const std::string token = "a|b";
    const auto p = make_upstream_prefixes(token);
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2);
        // In v1 this becomes "QMU|a|b||x". Splitting at the first "|" would take "a" for the token
        // and "b||x" for the payload.
        const auto datagram = build_upstream(p, v2, TEST_NET_REMOTE, "|x");
        const Upstream u = unframe_upstream(*datagram, token);
        EXPECT_EQ(u.kind, v2 ? K::v2 : K::v1);
        EXPECT_EQ(u.payload, "|x");
        // The round trip loses the remote in v1, so only v2 gives back the one that went in.
        EXPECT_EQ(u.remote, v2 ? TEST_NET_REMOTE : pseudo_remote);
        // The wrong token has the same length as the right one, so v2's length byte matches and
        // the token bytes themselves must be compared.
        EXPECT_EQ(unframe_upstream(*datagram, "a|c").kind, K::unknown_token);
    }
}
