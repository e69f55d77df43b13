#pragma once

// The datagrams exchanged with the relay, as pure functions over bytes.
// Byte strings are held in std::string / std::string_view: they carry any
// byte, including NUL, and asio sends them as they are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view HELLO_PREFIX = "QMHELLO|";
inline constexpr std::string_view UP_PREFIX = "QMU|";
inline constexpr std::string_view DOWN_PREFIX = "QMD|";
inline constexpr std::string_view DOWN2_PREFIX = "QMD2";
inline constexpr std::string_view UP2_PREFIX = "QMU2";

// Largest UDP payload over IPv4; every receive offers this much.
inline constexpr std::size_t MAX_DATAGRAM = 65507;
// "QMD2" + 4 address bytes + 2 port bytes.
inline constexpr std::size_t DOWN2_HEADER_SIZE = 10;
// The v2 length byte could hold 255, but the relay accepts at most 120.
inline constexpr std::size_t MAX_V2_TOKEN = 120;

using Ip4Bytes = std::array<std::uint8_t, 4>;
using RemoteBytes = std::array<std::uint8_t, 6>;

// Dotted-decimal text to its 4 bytes; nothing when it is not an IPv4 address.
std::optional<Ip4Bytes> _pack_ip4(std::string_view dotted);
std::string _unpack_ip4(const Ip4Bytes& bytes);

// A remote peer of the tunnel as the relay reports it.
struct Remote {
    Ip4Bytes ip{};
    std::uint16_t port = 0;

    std::string host() const { return _unpack_ip4(ip); }
    auto operator<=>(const Remote&) const = default;
};

// Traffic that carries no remote address (downstream v1 and unframed).
inline constexpr Remote pseudo_remote{};

// 4 address bytes, then the port big-endian.
RemoteBytes pack_remote(const Remote& remote);
Remote unpack_remote(std::string_view six_bytes);

// Fixed parts of the upstream datagrams, computed once per run.
struct UpstreamPrefixes {
    std::string hello_msg;     // "QMHELLO|" + token
    std::string up_prefix_v1;  // "QMU|" + token + "|"
    // "QMU2" + length byte + token; none when the token is too long for v2,
    // in which case every v2 datagram is dropped.
    std::optional<std::string> up_prefix_v2;
};

UpstreamPrefixes make_upstream_prefixes(std::string_view token_b);

// What goes before a payload sent upstream: the fixed prefix, then for v2 the
// remote's 6 bytes. Nothing when the framing rules drop the datagram.
struct UpstreamHeader {
    std::string_view prefix;
    RemoteBytes remote{};
    bool with_remote = false;

    std::size_t size() const { return prefix.size() + (with_remote ? remote.size() : 0); }
};

std::optional<UpstreamHeader> upstream_header(const UpstreamPrefixes& prefixes, bool use_v2,
                                              const Remote& remote);

// Writes an upstream datagram (header, then payload) to `out`, which has room
// for header.size() + payload.size() bytes; gives the end. Every upstream
// frame is built here.
char* write_upstream(const UpstreamHeader& header, std::string_view payload, char* out);

// The whole upstream datagram for a payload (header + payload).
std::optional<std::string> build_upstream(const UpstreamPrefixes& prefixes, bool use_v2,
                                          const Remote& remote, std::string_view payload);

// An upstream datagram as the relay reads it, for the tunnel whose token it
// knows. A v2 frame is "QMU2", the token's length byte, the token, the
// remote's 6 bytes, the payload; a v1 frame is "QMU|", the token, "|", the
// payload. The token may itself hold "|", so a v1 frame is matched against
// the known token rather than split at a separator.
struct Upstream {
    enum class Kind { v2, v1, short_v2, unknown_token, unframed };
    Kind kind = Kind::unframed;
    Remote remote{};           // v2 only
    std::string_view token;    // v2 and v1: the token as the frame carries it
    std::string_view payload;  // v2 and v1; points into the datagram
};

Upstream unframe_upstream(std::string_view datagram, std::string_view token);

// A datagram from the relay, classified.
struct Downstream {
    enum class Kind { dropped, v2, v1, unframed };
    Kind kind = Kind::dropped;
    // A v2 datagram of full header length switches upstream framing to v2,
    // even when its payload is empty and it is dropped.
    bool switches_to_v2 = false;
    Remote remote{};
    std::string_view payload;  // points into the datagram
};

Downstream classify_downstream(std::string_view datagram);

}  // namespace qm
