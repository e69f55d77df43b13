// Which proxy the environment names for a request, and a proxy that cannot
// be reached named in the failure, never its password: real requests on
// loopback through a dead proxy port and a proxy that never answers.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "service/messages.hpp"
#include "service/proxy_choice.hpp"
#include "service/relay_lookup.hpp"
#include "service/service_api.hpp"
#include "tests/service/test_support.hpp"

namespace qm {
namespace {

using test::failure;

TEST(NoProxyList, NamesHostsBelowNamesAddressesAndBlocks)
{
    const struct {
        const char* list;
        const char* host;
        bool named;
    } cases[] = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "relay.EXAMPLE.com", true},
        {".example.com", "relay.example.com", true},
        {".example.com", "example.com", true},
        {"example.com", "badexample.com", false},
        {"relay.example.com", "example.com", false},
        {"a.test, example.com", "x.example.com", true},
        {"a.test,,b.test", "b.test", true},
        {"a.test b.test", "b.test", true},
        {"*.test", "x.test", false},  // a pattern, not a list entry
        {"a.test,*", "x.test", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.9.8.7", true},
        {"10.0.0.0/8", "127.9.8.7", false},
        {"127.0.0.1/33", "127.0.0.1", false},
        {"::1", "[::1]", true},
        {"[::1]", "[::1]", true},
        {"fd00::/8", "[fd12::5]", true},
        {"fd00::/8", "[fe80::5]", false},
        {"127.0.0.1", "[::1]", false},
        {"", "example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(no_proxy_names(c.list, c.host), c.named) << "\"" << c.list << "\" for " << c.host;
}

TEST(ProxyChoiceTest, TheSchemesVariableThenAllProxyUnlessNoProxyNamesTheHost)
{
    using Vars = std::map<std::string, std::string>;
    const struct {
        const char* name;
        Vars vars;
        const char* scheme;
        std::optional<std::string> shown;  // nothing: a direct request
        std::string host = {};
    } cases[] = {
        {"none", {}, "https", std::nullopt},
        {"https", {{"https_proxy", "http://p.test:3128"}}, "https", "p.test:3128", "p.test"},
        {"https in capitals", {{"HTTPS_PROXY", "http://p.test:3128"}}, "https", "p.test:3128", "p.test"},
        {"lower case first",
         {{"https_proxy", "http://a.test:1"}, {"HTTPS_PROXY", "http://b.test:2"}},
         "https",
         "a.test:1",
         "a.test"},
        {"http", {{"http_proxy", "p.test:8080"}}, "http", "p.test:8080", "p.test"},
        // HTTP_PROXY may come from a request header in a CGI environment.
        {"no HTTP_PROXY", {{"HTTP_PROXY", "http://p.test:8080"}}, "http", std::nullopt},
        {"https_proxy is not for http", {{"https_proxy", "http://p.test:3128"}}, "http", std::nullopt},
        {"all_proxy", {{"all_proxy", "http://all.test:3128"}}, "http", "all.test:3128", "all.test"},
        {"ALL_PROXY", {{"ALL_PROXY", "http://all.test:3128"}}, "https", "all.test:3128", "all.test"},
        {"the scheme's before all_proxy",
         {{"all_proxy", "http://all.test:1"}, {"https_proxy", "http://p.test:2"}},
         "https",
         "p.test:2",
         "p.test"},
        {"empty", {{"https_proxy", ""}}, "https", std::nullopt},
        {"no_proxy", {{"https_proxy", "http://p.test:3128"}, {"no_proxy", "relay.test"}}, "https", std::nullopt},
        {"NO_PROXY", {{"https_proxy", "http://p.test:3128"}, {"NO_PROXY", ".test"}}, "https", std::nullopt},
        {"no_proxy for others",
         {{"https_proxy", "http://p.test:3128"}, {"no_proxy", "other.test"}},
         "https",
         "p.test:3128",
         "p.test"},
        {"credentials never shown",
         {{"https_proxy", "http://user:s3cret@p.test:3128"}},
         "https",
         "p.test:3128",
         "p.test"},
        {"the default port", {{"https_proxy", "http://p.test"}}, "https", "p.test:1080", "p.test"},
        {"an https proxy's default port", {{"https_proxy", "https://p.test"}}, "https", "p.test:443", "p.test"},
        {"IPv6", {{"https_proxy", "http://[::1]:3128"}}, "https", "[::1]:3128", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lookup = [&](const char* name) -> std::optional<std::string> {
            const auto it = c.vars.find(name);
            return it == c.vars.end() ? std::nullopt : std::optional(it->second);
        };
        const auto choice = proxy_for(c.scheme, "relay.test", lookup);
        ASSERT_EQ(choice.has_value(), c.shown.has_value());
        if (!choice)
            continue;
        EXPECT_EQ(choice->shown, *c.shown);
        EXPECT_EQ(choice->host, c.host);
    }
    // The transfer gets the variable as it is, credentials included.
    const auto with_credentials = proxy_for("https", "relay.test", [](const char* name) -> std::optional<std::string> {
        return std::string(name) == "https_proxy" ? std::optional<std::string>("http://user:s3cret@p.test:3128")
                                                  : std::nullopt;
    });
    ASSERT_TRUE(with_credentials);
    EXPECT_EQ(with_credentials->url, "http://user:s3cret@p.test:3128");
}

// The two kinds of request, each named in its failures.
struct Call {
    const char* what;
    std::function<void(const std::string& origin, double timeout)> call;
};

const Call CALLS[] = {
    {"tunnel service", [](const std::string& origin, double timeout) { renew_tunnel(origin, "SECRET", timeout); }},
    {"relay lookup", [](const std::string& origin,
                        double timeout) { resolve_ipv4_via_8_8_8_8(origin + "/resolve", "relay.test", timeout); }},
};

class ProxyUnreachable : public ::testing::Test {
protected:
    test::ScopedEnv no_proxy_{"no_proxy", std::nullopt};
    test::ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
};

// The proxy refuses the connection, or its name does not resolve: the
// failure names the proxy (without its user and password) and the request.
TEST_F(ProxyUnreachable, ARefusedOrUnknownProxyIsNamed)
{
    const int proxy_port = test::closed_port();
    const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
    // A label longer than DNS allows: the lookup fails on this machine,
    // before any query is sent.
    const std::string unknown = std::string(64, 'x') + ".invalid";
    for (const std::string scheme : {"http", "https"}) {
        const std::string target = scheme + "://127.0.0.1:" + std::to_string(test::closed_port());
        const std::string where = target.substr(target.find("//") + 2);
        for (const Call& c : CALLS) {
            SCOPED_TRACE(scheme + " " + c.what);
            {
                test::ScopedEnv variable(scheme + "_proxy", "http://user:s3cret@" + proxy);
                const std::string message = failure([&] { c.call(target, 5.0); });
                EXPECT_EQ(message, msg::could_not_connect_to_proxy(c.what, where, proxy, "Connection refused"));
                EXPECT_EQ(message.find("s3cret"), std::string::npos);
            }
            {
                test::ScopedEnv variable(scheme + "_proxy", "http://" + unknown + ":3128");
                EXPECT_EQ(failure([&] { c.call(target, 5.0); }), msg::could_not_resolve_proxy(c.what, where, unknown));
            }
        }
    }
    // The texts themselves.
    EXPECT_EQ(msg::could_not_connect_to_proxy("relay lookup", "127.0.0.1:8787", "127.0.0.1:3128", "Connection refused"),
              "Could not connect to the proxy 127.0.0.1:3128 for the relay lookup at 127.0.0.1:8787: Connection "
              "refused");
    EXPECT_EQ(msg::could_not_resolve_proxy("tunnel service", "h.example:443", "proxy.example"),
              "Could not resolve the host name proxy.example of the proxy for the tunnel service at h.example:443");
}

// A proxy that takes the connection and never answers: an HTTPS request
// waits for its tunnel, so the proxy alone is waited for; a plain request
// went to the proxy and waits for the answer through it.
TEST_F(ProxyUnreachable, AProxyThatNeverAnswersIsNamed)
{
    test::SilentListener silent;
    const std::string proxy = "127.0.0.1:" + std::to_string(silent.port());
    for (const std::string scheme : {"http", "https"}) {
        const std::string target = scheme + "://127.0.0.1:" + std::to_string(test::closed_port());
        const std::string where = target.substr(target.find("//") + 2);
        test::ScopedEnv variable(scheme + "_proxy", "http://user:s3cret@" + proxy);
        for (const Call& c : CALLS) {
            SCOPED_TRACE(scheme + " " + c.what);
            const std::string message = failure([&] { c.call(target, 0.5); });
            EXPECT_EQ(message, scheme == "https" ? msg::proxy_timed_out(c.what, where, proxy)
                                                 : msg::timed_out_through_proxy(c.what, where, proxy));
            EXPECT_EQ(message.find("s3cret"), std::string::npos);
        }
    }
    EXPECT_EQ(msg::proxy_timed_out("relay lookup", "127.0.0.1:8787", "127.0.0.1:3128"),
              "The proxy 127.0.0.1:3128 did not answer in time for the relay lookup at 127.0.0.1:8787");
    EXPECT_EQ(msg::timed_out_through_proxy("tunnel service", "h.example:443", "127.0.0.1:3128"),
              "The tunnel service at h.example:443 did not answer in time through the proxy 127.0.0.1:3128");
}

}  // namespace
}  // namespace qm
