// The relay datagram formats. Each input is read three ways:
//   - whole, as a datagram from the relay (the downstream classifier);
//   - as a token, a remote and a payload that the client frames upstream in
//     v1 and v2 and the relay side must unframe to the same three values;
//   - the payload alone, as a datagram from the relay and as an upstream
//     datagram the relay unframes for that token.
// Input: byte 0 and 1 give the token length (0..299, beyond the v2 limit),
// then the token, 6 remote bytes and the payload.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/formats/datagram_formats.hpp"
#include "fuzz_support.hpp"

using namespace qm;
using qm::fuzz::Input;

namespace {

bool points_into(std::string_view part, std::string_view whole)
{
    if (part.empty())
        return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

std::string remote_bytes(const Remote& remote)
{
    const auto six = pack_remote(remote);
    return std::string(reinterpret_cast<const char*>(six.data()), six.size());
}

void check_downstream(std::string_view datagram)
{
    const Downstream d = classify_downstream(datagram);
    FUZZ_CHECK(points_into(d.payload, datagram));
    using K = Downstream::Kind;
    switch (d.kind) {
    case K::v2:
        FUZZ_CHECK(d.switches_to_v2 && !d.payload.empty());
        FUZZ_CHECK(std::string(DOWN2_PREFIX) + remote_bytes(d.remote) + std::string(d.payload) == datagram);
        break;
    case K::v1:
        FUZZ_CHECK(!d.switches_to_v2 && !d.payload.empty());
        FUZZ_CHECK(std::string(DOWN_PREFIX) + std::string(d.payload) == datagram);
        break;
    case K::unframed:
        FUZZ_CHECK(!d.switches_to_v2 && !datagram.empty() && d.payload == datagram);
        FUZZ_CHECK(!datagram.starts_with(DOWN2_PREFIX) && !datagram.starts_with(DOWN_PREFIX));
        break;
    case K::dropped:
        // Empty, a v2 header without payload (which still switches), a
        // short v2 header, or a v1 prefix without payload.
        FUZZ_CHECK(d.payload.empty());
        FUZZ_CHECK(d.switches_to_v2 == (datagram.starts_with(DOWN2_PREFIX) &&
                                        datagram.size() == DOWN2_HEADER_SIZE));
        FUZZ_CHECK(datagram.empty() || datagram == DOWN_PREFIX ||
                   (datagram.starts_with(DOWN2_PREFIX) && datagram.size() <= DOWN2_HEADER_SIZE));
        break;
    }
    if (d.switches_to_v2)
        FUZZ_CHECK(unpack_remote(datagram.substr(DOWN2_PREFIX.size(), 6)) == d.remote);
}

// A token of the same length that differs from it.
std::string other_token(std::string_view token)
{
    std::string other(token);
    other[0] = static_cast<char>(other[0] ^ 0x01);
    return other;
}

void check_round_trip(std::string_view token, const Remote& remote, std::string_view payload)
{
    const UpstreamPrefixes p = make_upstream_prefixes(token);
    // The relay takes a HELLO by its prefix and compares the rest with the token.
    FUZZ_CHECK(p.hello_msg.starts_with(HELLO_PREFIX));
    FUZZ_CHECK(std::string_view(p.hello_msg).substr(HELLO_PREFIX.size()) == token);

    for (const bool v2 : {false, true}) {
        const auto header = upstream_header(p, v2, remote);
        const auto datagram = build_upstream(p, v2, remote, payload);
        FUZZ_CHECK(header.has_value() == datagram.has_value());
        if (!datagram) {
            FUZZ_CHECK(v2 && token.size() > MAX_V2_TOKEN);
            continue;
        }
        FUZZ_CHECK(datagram->size() == header->size() + payload.size());
        FUZZ_CHECK(datagram->starts_with(header->prefix));
        FUZZ_CHECK(!datagram->starts_with(HELLO_PREFIX));

        const Upstream u = unframe_upstream(*datagram, token);
        FUZZ_CHECK(u.kind == (v2 ? Upstream::Kind::v2 : Upstream::Kind::v1));
        FUZZ_CHECK(u.token == token);
        FUZZ_CHECK(u.payload == payload);
        if (v2)
            FUZZ_CHECK(u.remote == remote);

        // Another tunnel's relay socket does not take it.
        if (!token.empty())
            FUZZ_CHECK(unframe_upstream(*datagram, other_token(token)).kind == Upstream::Kind::unknown_token);
    }
}

// Whatever the relay accepts from the client is exactly what the client
// would have built for that token, remote and payload.
void check_unframe(std::string_view datagram, std::string_view token)
{
    const Upstream u = unframe_upstream(datagram, token);
    FUZZ_CHECK(points_into(u.payload, datagram) && points_into(u.token, datagram));
    using K = Upstream::Kind;
    switch (u.kind) {
    case K::v1:
        FUZZ_CHECK(u.token == token);
        FUZZ_CHECK(build_upstream(make_upstream_prefixes(token), false, u.remote, u.payload) == datagram);
        break;
    case K::v2:
        FUZZ_CHECK(u.token == token);
        if (token.size() <= MAX_V2_TOKEN)
            FUZZ_CHECK(build_upstream(make_upstream_prefixes(token), true, u.remote, u.payload) == datagram);
        break;
    case K::short_v2:
        FUZZ_CHECK(datagram.starts_with(UP2_PREFIX));
        FUZZ_CHECK(datagram.size() < UP2_PREFIX.size() + 1 ||
                   datagram.size() < UP2_PREFIX.size() + 1 + static_cast<std::uint8_t>(datagram[4]) + 6);
        break;
    case K::unknown_token:
        FUZZ_CHECK(datagram.starts_with(UP2_PREFIX) || datagram.starts_with(UP_PREFIX));
        break;
    case K::unframed:
        FUZZ_CHECK(!datagram.starts_with(UP2_PREFIX) && !datagram.starts_with(UP_PREFIX));
        break;
    }
}

void check_ip4(std::string_view text, const Ip4Bytes& bytes)
{
    // Every address's text packs back to it, and a text that packs is the
    // address's one dotted form.
    FUZZ_CHECK(_pack_ip4(_unpack_ip4(bytes)) == bytes);
    if (const auto packed = _pack_ip4(text))
        FUZZ_CHECK(_unpack_ip4(*packed) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    check_downstream(whole);

    Input in(data, size);
    const std::size_t high = in.byte();
    const std::size_t token_len = (high << 8 | in.byte()) % 300;
    const std::string_view token = in.bytes(token_len);
    const std::string_view six = in.bytes(6);
    Remote remote;
    if (six.size() == 6)
        remote = unpack_remote(six);
    const std::string_view payload = in.rest();
    check_round_trip(token, remote, payload);
    check_downstream(payload);
    check_unframe(payload, token);
    check_ip4(payload.substr(0, 16), remote.ip);
    return 0;
}
