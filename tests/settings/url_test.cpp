// The URL authority splitter under both of its IPv6 bracket rules.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "settings/url.hpp"

namespace qm {
namespace {

struct Parts {
    std::string scheme;
    std::string userinfo;
    std::string host;
    std::string port;

    bool operator==(const Parts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Parts& p)
{
    return os << "{scheme \"" << p.scheme << "\", userinfo \"" << p.userinfo << "\", host \"" << p.host << "\", port \""
              << p.port << "\"}";
}

std::optional<Parts> split(const std::string& url, HostBrackets brackets)
{
    const auto parts = split_url_authority(url, brackets);
    if (!parts)
        return std::nullopt;
    return Parts{std::string(parts->scheme), std::string(parts->userinfo), std::string(parts->host),
                 std::string(parts->port)};
}

struct Case {
    std::string url;
    std::optional<Parts> anywhere;  // under HostBrackets::anywhere; nothing: no authority
    std::optional<Parts> leading;   // under HostBrackets::leading
};

// Cases where the bracket rule makes no difference.
Case same(std::string url, std::optional<Parts> parts)
{
    return {std::move(url), parts, parts};
}

TEST(SplitUrlAuthority, TableOfUrls)
{
    const std::vector<Case> cases = {
        // Scheme, user information, host and port, each kept as written.
        same("https://api.example.com", Parts{"https", "", "api.example.com", ""}),
        same("HTTPS://User:Pw@Host.Example:8443/p?q#f", Parts{"HTTPS", "User:Pw", "Host.Example", "8443"}),
        same("a+b.c-d9://h", Parts{"a+b.c-d9", "", "h", ""}),
        same("https://a@b@host.example", Parts{"https", "a@b", "host.example", ""}),
        same("http://127.0.0.1:8787", Parts{"http", "", "127.0.0.1", "8787"}),
        // The authority ends at the path, the query or the fragment.
        same("https://host.example/x:1", Parts{"https", "", "host.example", ""}),
        same("https://host.example?q=1@x", Parts{"https", "", "host.example", ""}),
        same("https://host.example#frag:2", Parts{"https", "", "host.example", ""}),
        // Scheme-relative: no scheme, an authority all the same.
        same("//scheme-less.example/x", Parts{"", "", "scheme-less.example", ""}),
        // An authority with missing parts.
        same("https://", Parts{"https", "", "", ""}),
        same("https://:8080", Parts{"https", "", "", "8080"}),
        same("https://user@", Parts{"https", "user", "", ""}),
        same("file:///tmp/x", Parts{"file", "", "", ""}),
        same("//@:", Parts{"", "", "", ""}),
        // No "//" after the scheme, or text before the first ":" that is not
        // a scheme: no authority at all.
        same("", std::nullopt),
        same("host.example", std::nullopt),
        same("host.example:8080", std::nullopt),
        same("http:/host", std::nullopt),
        same("http:host//x", std::nullopt),
        same("1http://host", std::nullopt),
        same("ht tp://host", std::nullopt),
        same("://host", std::nullopt),
        same("\x01\xFF//", std::nullopt),
        // IPv6 literals: the two rules differ.
        {"http://[::1]:8080/", Parts{"http", "", "::1", "8080"}, Parts{"http", "", "[::1]", "8080"}},
        {"http://u@[FE80::AB]", Parts{"http", "u", "FE80::AB", ""}, Parts{"http", "u", "[FE80::AB]", ""}},
        {"https://[::1", std::nullopt, Parts{"https", "", "[::1", ""}},
        {"https://[]", Parts{"https", "", "", ""}, Parts{"https", "", "[]", ""}},
        {"http://a[b]:1", Parts{"http", "", "b", "1"}, Parts{"http", "", "a[b]", "1"}},
        {"http://x:[::1]", Parts{"http", "", "::1", ""}, Parts{"http", "", "x", "[::1]"}},
        {"http://x[", std::nullopt, Parts{"http", "", "x[", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(split(c.url, HostBrackets::anywhere), c.anywhere);
        EXPECT_EQ(split(c.url, HostBrackets::leading), c.leading);
    }
}

}  // namespace
}  // namespace qm
