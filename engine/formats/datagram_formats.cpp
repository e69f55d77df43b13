#include "engine/formats/datagram_formats.hpp"

#include "platform/socket_headers.hpp"

#include <cstring>

namespace qm {

std::optional<Ip4Bytes> _pack_ip4(std::string_view dotted)
{
    // inet_pton wants a terminated string and takes only the strict
    // four-part dotted form.
    if (dotted.size() > 15)
        return std::nullopt;
    char text[16] = {};
    std::memcpy(text, dotted.data(), dotted.size());
    if (std::memchr(text, '\0', dotted.size()) != nullptr)
        return std::nullopt;
    Ip4Bytes bytes{};
    if (::inet_pton(AF_INET, text, bytes.data()) != 1)
        return std::nullopt;
    return bytes;
}

std::string _unpack_ip4(const Ip4Bytes& b)
{
    std::string text;
    text.reserve(15);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i)
            text += '.';
        text += std::to_string(b[i]);
    }
    return text;
}

RemoteBytes pack_remote(const Remote& remote)
{
    return {remote.ip[0], remote.ip[1], remote.ip[2], remote.ip[3],
            static_cast<std::uint8_t>(remote.port >> 8),
            static_cast<std::uint8_t>(remote.port & 0xff)};
}

Remote unpack_remote(std::string_view six)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(six[i]); };
    Remote remote;
    remote.ip = {byte(0), byte(1), byte(2), byte(3)};
    remote.port = static_cast<std::uint16_t>(byte(4) << 8 | byte(5));
    return remote;
}

UpstreamPrefixes make_upstream_prefixes(std::string_view token_b)
{
    UpstreamPrefixes p;
    p.hello_msg.append(HELLO_PREFIX).append(token_b);
    p.up_prefix_v1.append(UP_PREFIX).append(token_b).append("|");
    if (token_b.size() <= MAX_V2_TOKEN) {
        std::string v2;
        v2.append(UP2_PREFIX);
        v2.push_back(static_cast<char>(token_b.size()));
        v2.append(token_b);
        p.up_prefix_v2 = std::move(v2);
    }
    return p;
}

std::optional<UpstreamHeader> upstream_header(const UpstreamPrefixes& prefixes, bool use_v2,
                                              const Remote& remote)
{
    if (!use_v2)
        return UpstreamHeader{prefixes.up_prefix_v1, {}, false};
    if (!prefixes.up_prefix_v2)
        return std::nullopt;
    return UpstreamHeader{*prefixes.up_prefix_v2, pack_remote(remote), true};
}

std::optional<std::string> build_upstream(const UpstreamPrefixes& prefixes, bool use_v2,
                                          const Remote& remote, std::string_view payload)
{
    auto header = upstream_header(prefixes, use_v2, remote);
    if (!header)
        return std::nullopt;
    std::string datagram(header->size() + payload.size(), '\0');
    write_upstream(*header, payload, datagram.data());
    return datagram;
}

char* write_upstream(const UpstreamHeader& header, std::string_view payload, char* out)
{
    std::memcpy(out, header.prefix.data(), header.prefix.size());
    out += header.prefix.size();
    if (header.with_remote) {
        std::memcpy(out, header.remote.data(), header.remote.size());
        out += header.remote.size();
    }
    if (!payload.empty())
        std::memcpy(out, payload.data(), payload.size());
    return out + payload.size();
}

Upstream unframe_upstream(std::string_view datagram, std::string_view token)
{
    Upstream u;
    if (datagram.starts_with(UP2_PREFIX)) {
        const std::size_t head = UP2_PREFIX.size() + 1;
        if (datagram.size() < head) {
            u.kind = Upstream::Kind::short_v2;
            return u;
        }
        const std::size_t token_len = static_cast<std::uint8_t>(datagram[head - 1]);
        if (datagram.size() < head + token_len + 6) {
            u.kind = Upstream::Kind::short_v2;
            return u;
        }
        if (datagram.substr(head, token_len) != token) {
            u.kind = Upstream::Kind::unknown_token;
            return u;
        }
        u.kind = Upstream::Kind::v2;
        u.token = datagram.substr(head, token_len);
        u.remote = unpack_remote(datagram.substr(head + token_len, 6));
        u.payload = datagram.substr(head + token_len + 6);
        return u;
    }
    if (datagram.starts_with(UP_PREFIX)) {
        const auto rest = datagram.substr(UP_PREFIX.size());
        if (!rest.starts_with(token) || rest.size() <= token.size() || rest[token.size()] != '|') {
            u.kind = Upstream::Kind::unknown_token;
            return u;
        }
        u.kind = Upstream::Kind::v1;
        u.token = rest.substr(0, token.size());
        u.payload = rest.substr(token.size() + 1);
        return u;
    }
    return u;
}

Downstream classify_downstream(std::string_view datagram)
{
    Downstream d;
    if (datagram.empty())
        return d;
    if (datagram.starts_with(DOWN2_PREFIX)) {
        if (datagram.size() < DOWN2_HEADER_SIZE)
            return d;
        d.switches_to_v2 = true;
        d.remote = unpack_remote(datagram.substr(DOWN2_PREFIX.size(), 6));
        d.payload = datagram.substr(DOWN2_HEADER_SIZE);
        if (!d.payload.empty())
            d.kind = Downstream::Kind::v2;
        return d;
    }
    if (datagram.starts_with(DOWN_PREFIX)) {
        d.payload = datagram.substr(DOWN_PREFIX.size());
        if (!d.payload.empty())
            d.kind = Downstream::Kind::v1;
        return d;
    }
    d.kind = Downstream::Kind::unframed;
    d.payload = datagram;
    return d;
}

}  // namespace qm
