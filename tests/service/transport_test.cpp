// The request machinery shared by all three calls: redirects, statuses, TLS,
// proxies, time-outs, size limit, URL checks and concurrent use.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_headers.hpp"
#include "platform/system_text.hpp"
#include "service/http_request.hpp"
#include "service/messages.hpp"
#include "service/relay_lookup.hpp"
#include "service/service_api.hpp"
#include "service/transport_options.hpp"
#include "tests/common/under_wine.hpp"
#include "tests/service/test_support.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::CannedServer;
using test::failure;
using test::LoopbackServer;
using test::outcome;
using test::RecordedRequest;

constexpr const char* TOKEN = "SECRET-token-4711";


// ---------------------------------------------------------------- redirects

class RedirectTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& r = server_.routes();
        const auto redirect_by_path = [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_header("Location", "/final");
            res.set_content(R"({"ok": false, "error": "redirect body"})", "application/json");
        };
        r.Get(R"(/s/(\d+)/tunnel/status)", redirect_by_path);
        r.Post(R"(/s/(\d+)/tunnel/renew)", redirect_by_path);
        const auto final_answer = [](const httplib::Request&, httplib::Response& res) {
            res.set_content(test::ports_body(7, 8), "application/json");
        };
        r.Get("/final", final_answer);
        r.Post("/final", final_answer);
        // /chain/N/... -> /chain/N-1/... -> ... -> /chain/0/... answers.
        r.Get(R"(/chain/(\d+)/tunnel/status)", [](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1]);
            if (n == 0) return res.set_content(test::ports_body(9, 10), "application/json");
            res.status = 302;
            res.set_header("Location", "/chain/" + std::to_string(n - 1) + "/tunnel/status");
        });
        r.Get("/loop/tunnel/status", [](const httplib::Request&, httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", "/loop/tunnel/status");
        });
        r.Get(R"(/(a|b)/tunnel/status)", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 301;
            res.set_header("Location", req.matches[1] == "a" ? "/b/tunnel/status" : "/a/tunnel/status");
        });
        // /to/<index>/tunnel/status redirects to locations_[index] with 302.
        r.Get(R"(/to/(\d+)/tunnel/status)", [this](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            const auto& location = locations_.at(static_cast<std::size_t>(std::stoi(req.matches[1])));
            if (location) res.set_header("Location", *location);
        });
        r.Get(R"(/status/(\d+)/tunnel/status)", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_header("Location", "/final");
        });
        server_.start();

        other_.routes().Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(test::ports_body(11, 12), "application/json");
        });
        other_.start();
    }

    LoopbackServer server_;
    LoopbackServer other_;
    std::vector<std::optional<std::string>> locations_;
};

TEST_F(RedirectTest, GetIsRepeatedAsGetForEveryRedirectStatus) {
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        const std::size_t before = server_.requests().size();
        EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin() + "/s/" + std::to_string(status), "t"); }),
                  "7 8");
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].target, "/s/" + std::to_string(status) + "/tunnel/status?token=t");
        EXPECT_EQ(requests[before + 1].method, "GET");
        EXPECT_EQ(requests[before + 1].target, "/final");
        EXPECT_EQ(requests[before + 1].headers.at("user-agent"), "QuillmereTunnelClient/1.0");
    }
}

TEST_F(RedirectTest, PostBecomesBodylessGetOnlyAfter301To303) {
    struct Case {
        int status;
        std::string expected;
    };
    const std::string from = " (from the tunnel service at 127.0.0.1:" + std::to_string(server_.port()) + ")";
    const std::vector<Case> cases = {
        {301, "<no error>"},
        {302, "<no error>"},
        {303, "<no error>"},
        {307, "HTTP Error 307: Temporary Redirect" + from},
        {308, "HTTP Error 308: Permanent Redirect" + from},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::size_t before = server_.requests().size();
        EXPECT_EQ(failure([&] { renew_tunnel(server_.origin() + "/s/" + std::to_string(c.status), "t", 8.0); }),
                  c.expected);
        const auto requests = server_.requests();
        ASSERT_GE(requests.size(), before + 1);
        EXPECT_EQ(requests[before].method, "POST");
        EXPECT_EQ(requests[before].body, R"({"token": "t"})");
        if (c.status >= 307) {
            EXPECT_EQ(requests.size(), before + 1);
            continue;
        }
        ASSERT_EQ(requests.size(), before + 2);
        const RecordedRequest& again = requests[before + 1];
        EXPECT_EQ(again.method, "GET");
        EXPECT_EQ(again.target, "/final");
        EXPECT_EQ(again.body, "");
        EXPECT_EQ(again.headers.count("content-type"), 0u);
        EXPECT_EQ(again.headers.count("content-length"), 0u);
    }
}

TEST_F(RedirectTest, LimitsOnCountAndRepeats) {
    struct Case {
        std::string path;
        std::string expected;
        std::size_t requests;
    };
    const std::string too_many = msg::too_many_redirects("tunnel service", "127.0.0.1:" + std::to_string(server_.port()));
    const std::vector<Case> cases = {
        {"/chain/10", "9 10", 11},       // ten redirects are followed
        {"/chain/11", too_many, 11},     // the eleventh is not
        {"/loop", too_many, 5},          // the same location four times, not five
        {"/a", too_many, 9},             // two locations, four times each
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::size_t before = server_.requests().size();
        EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin() + c.path, "t"); }), c.expected);
        EXPECT_EQ(server_.requests().size() - before, c.requests);
    }
}

TEST_F(RedirectTest, WhichLocationsAreFollowed) {
    struct Case {
        std::optional<std::string> location;
        std::string expected;
        std::string followed_target;  // on this server; empty: none
    };
    const std::string found = "HTTP Error 302: Found (from the tunnel service at 127.0.0.1:" +
                              std::to_string(server_.port()) + ")";
    const std::vector<Case> cases = {
        {"/final", "7 8", "/final"},
        {"/final?x=a b", "7 8", "/final?x=a%20b"},
        {"../../../final", "7 8", "/final"},
        {other_.origin() + "/elsewhere", "11 12", ""},
        {"//127.0.0.1:" + std::to_string(other_.port()) + "/elsewhere", "11 12", ""},
        {"ftp://127.0.0.1:" + std::to_string(other_.port()) + "/elsewhere", found, ""},
        {"mailto:someone@example.invalid", found, ""},
        {"", found, ""},
        {std::nullopt, found, ""},
    };
    locations_.clear();
    for (const auto& c : cases) locations_.push_back(c.location);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.location ? *c.location : std::string("<none>"));
        const std::size_t before = server_.requests().size();
        EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin() + "/to/" + std::to_string(i), "t"); }),
                  c.expected);
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), before + (c.followed_target.empty() ? 1 : 2));
        if (!c.followed_target.empty()) {
            EXPECT_EQ(requests.back().target, c.followed_target);
        }
    }
    const auto elsewhere = other_.requests();
    ASSERT_EQ(elsewhere.size(), 2u);
    EXPECT_EQ(elsewhere[0].headers.at("host"), "127.0.0.1:" + std::to_string(other_.port()));
}

TEST_F(RedirectTest, OtherThreeHundredsAreFinal) {
    for (const int status : {300, 304, 305, 306}) {
        SCOPED_TRACE(status);
        const std::string text = outcome([&] {
            return fetch_tunnel_info(server_.origin() + "/status/" + std::to_string(status), "t");
        });
        EXPECT_EQ(text.rfind("HTTP Error " + std::to_string(status) + ": ", 0), 0u) << text;
    }
}

// A redirect from https to http is refused before anything is sent in the
// clear; one from https to https (and from http to http, above) is followed.
TEST(Tls, RedirectFromHttpsToHttpIsRefused) {
    LoopbackServer plain;
    plain.routes().Get("/tunnel/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(test::ports_body(1, 2), "application/json");
    });
    plain.routes().Post("/tunnel/renew", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok": true})", "application/json");
    });
    plain.start();
    LoopbackServer secure(/*tls=*/true);
    const auto redirect_to = [](std::string location) {
        return [location](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", location);
        };
    };
    secure.routes().Get("/to-plain/tunnel/status", redirect_to(plain.origin() + "/tunnel/status"));
    secure.routes().Post("/to-plain/tunnel/renew", redirect_to(plain.origin() + "/tunnel/status"));
    secure.routes().Get("/to-plain-by-name/tunnel/status",
                        redirect_to("http://localhost:" + std::to_string(plain.port()) + "/tunnel/status"));
    secure.routes().Get("/to-secure/tunnel/status", redirect_to("/final"));
    secure.routes().Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(test::ports_body(3, 4), "application/json");
    });
    secure.start();

    TransportOptions trusted;
    trusted.test_ca_pem = test::loopback_certificate().pem;
    const std::string at_secure = "localhost:" + std::to_string(secure.port());
    const std::string plain_port = std::to_string(plain.port());
    struct Case {
        std::string name;
        std::function<std::string()> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"status to http",
         [&] { return outcome([&] { return fetch_tunnel_info(secure.origin() + "/to-plain", TOKEN, trusted); }); },
         msg::redirect_to_http_refused("127.0.0.1:" + plain_port, "tunnel service", at_secure)},
        {"status to http by name",
         [&] {
             return outcome([&] { return fetch_tunnel_info(secure.origin() + "/to-plain-by-name", TOKEN, trusted); });
         },
         "Refused a redirect from https to http at localhost:" + plain_port + " (from the tunnel service at " +
             at_secure + ")"},
        {"renew to http",
         [&] { return failure([&] { renew_tunnel(secure.origin() + "/to-plain", TOKEN, 8.0, trusted); }); },
         msg::redirect_to_http_refused("127.0.0.1:" + plain_port, "tunnel service", at_secure)},
        {"status to https",
         [&] { return outcome([&] { return fetch_tunnel_info(secure.origin() + "/to-secure", TOKEN, trusted); }); },
         "3 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_EQ(plain.requests().size(), 0u);
    EXPECT_EQ(secure.requests().size(), 5u);  // four first requests, one followed redirect
}

// ---------------------------------------------------- raw status lines, bodies

TEST(RawAnswers, StatusLinesAndBodies) {
    struct Case {
        std::string response;
        std::string expected;  // PORT stands for the server's port
    };
    const std::string PORT = "<port>";
    const std::string from = " (from the tunnel service at 127.0.0.1:" + PORT + ")";
    const std::string closed = msg::connection_closed("tunnel service", "127.0.0.1:" + PORT);
    const auto replacements = [](std::size_t n) {  // U+FFFD n times
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
        return out;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 404 No Such  Tunnel \r\nContent-Length: 2\r\n\r\n{}", "HTTP Error 404: No Such  Tunnel " + from},
        {"HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n", "HTTP Error 503: " + from},
        {"HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\n", "HTTP Error 418: I'm a teapot" + from},
        {"HTTP/1.1 302 Moved Along\r\nContent-Length: 0\r\n\r\n", "HTTP Error 302: Moved Along" + from},
        {"HTTP/1.1 404 Nicht gefunden \xC3\xA4\r\nContent-Length: 0\r\n\r\n", "HTTP Error 404: Nicht gefunden \xC3\xA4" + from},
        // A long reason phrase is cut like a text `error`, never inside a code point.
        {"HTTP/1.1 500 " + std::string(300, 'r') + "\r\nContent-Length: 0\r\n\r\n",
         "HTTP Error 500: " + std::string(300, 'r') + from},
        {"HTTP/1.1 500 " + std::string(5000, 'r') + "\r\nContent-Length: 0\r\n\r\n",
         "HTTP Error 500: " + std::string(299, 'r') + std::string(msg::ELLIPSIS) + from},
        {"HTTP/1.1 500 x" + std::string(400, '\xA4') + "\r\nContent-Length: 0\r\n\r\n",
         "HTTP Error 500: x" + replacements(298) + std::string(msg::ELLIPSIS) + from},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Fine\r\nContent-Length: " +
             std::to_string(test::ports_body(1, 2).size()) + "\r\n\r\n" + test::ports_body(1, 2),
         "1 2"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=latin-1\r\n\r\n" + test::ports_body(3, 4), "3 4"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\": true", closed},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::string(msg::NOT_JSON)},
        {"", closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        CannedServer server(c.response);
        // Each server has its own port: the messages name it.
        std::string expected = c.expected;
        if (const auto at = expected.find(PORT); at != std::string::npos)
            expected.replace(at, PORT.size(), std::to_string(server.port()));
        EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server.origin(), TOKEN); }), expected);
    }
}

TEST(RawAnswers, BodyOfAnErrorStatusIsNotAwaited) {
    // The body never comes; waiting for it would end in a time-out instead.
    CannedServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\n{\"ok\"", 20s);
    EXPECT_EQ(failure([&] { renew_tunnel(server.origin(), TOKEN, 2.0); }),
              "HTTP Error 404: Not Found (from the tunnel service at 127.0.0.1:" + std::to_string(server.port()) + ")");
}

TEST(BodySize, OneMebibyteIsTheLimit) {
    LoopbackServer server;
    server.routes().Get(R"(/(\d+)/tunnel/status)", [](const httplib::Request& req, httplib::Response& res) {
        std::string body = test::ports_body(5, 6);
        body.resize(std::stoul(req.matches[1]), ' ');
        res.set_content(body, "application/json");
    });
    server.start();
    const std::size_t limit = MAX_BODY_BYTES;
    ASSERT_EQ(limit, 1024u * 1024u);
    EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server.origin() + "/" + std::to_string(limit), "t"); }), "5 6");
    EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server.origin() + "/" + std::to_string(limit + 1), "t"); }),
              msg::body_too_large("tunnel service", "127.0.0.1:" + std::to_string(server.port())));
}

// ---------------------------------------------------------------------- URLs

TEST(Urls, IncompleteOrForeignUrlsFailBeforeAnyRequest) {
    struct Case {
        std::string base_url;
        std::string expected;
    };
    const std::string needs(msg::URL_NEEDS_SCHEME_AND_HOST);
    const std::vector<Case> cases = {
        {"", needs},
        {"127.0.0.1:8080", needs},
        {"localhost:8080", needs},
        {"//127.0.0.1:8080", needs},
        {"http://", needs},
        {"http:/127.0.0.1:8080", needs},
        {"https://:443", needs},
        {"https://user@", needs},
        {"file:///tmp", needs},
        {"ftp://127.0.0.1:21", msg::unsupported_scheme("ftp")},
        {"gopher://127.0.0.1", msg::unsupported_scheme("gopher")},
        {"http://exa mple", std::string(msg::URL_INVALID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_url);
        EXPECT_EQ(outcome([&] { return fetch_tunnel_info(c.base_url, TOKEN); }), c.expected);
        EXPECT_EQ(failure([&] { renew_tunnel(c.base_url, TOKEN); }), c.expected);
    }
    EXPECT_EQ(failure([] { resolve_ipv4_via_8_8_8_8("dns.example/resolve", "host"); }), needs);
}

TEST(Urls, UserInformationIsNotSent) {
    LoopbackServer server;
    server.routes().Get("/tunnel/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(test::ports_body(1, 2), "application/json");
    });
    server.start();
    const std::string base = "http://user:pass@127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(outcome([&] { return fetch_tunnel_info(base, "t"); }), "1 2");
    EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);
}

TEST(Transport, ConnectionRefusedNamesTheRequestAndItsAddress) {
    const std::string port = std::to_string(test::closed_port());
    const std::string where = "127.0.0.1:" + port;
    const std::string base = "http://" + where;
    // The system's own text for a refused connection ("Connection refused" on Linux).
    const std::string refused = ": " + system_error_text(connection_refused_code);
    struct Case {
        std::string name;
        std::function<std::string()> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"status", [&] { return outcome([&] { return fetch_tunnel_info(base, TOKEN); }); },
         "Could not connect to the tunnel service at " + where + refused},
        {"renew", [&] { return failure([&] { renew_tunnel(base, TOKEN, 2.0); }); },
         "Could not connect to the tunnel service at " + where + refused},
        {"lookup", [&] { return failure([&] { resolve_ipv4_via_8_8_8_8(base + "/resolve", "relay", 2.0); }); },
         "Could not connect to the relay lookup at " + where + refused},
        // An IPv6 host keeps its brackets before the port.
        {"IPv6", [&] { return outcome([&] { return fetch_tunnel_info("http://[::1]:" + port, TOKEN); }); },
         "Could not connect to the tunnel service at [::1]:" + port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.call();
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    }
}

// ----------------------------------------------------------------------- TLS

TEST(Tls, CertificateMustChainToATrustedAuthorityAndMatchTheHost) {
    LoopbackServer server(/*tls=*/true);
    server.routes().Get("/tunnel/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(test::ports_body(443, 80), "application/json");
    });
    server.routes().Post("/tunnel/renew", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok": true})", "application/json");
    });
    server.routes().Get("/resolve", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"Answer": [{"type": 1, "data": "192.0.2.44"}]})", "application/json");
    });
    server.start();
    LoopbackServer plain;
    plain.start();

    // The certificate names localhost alone: by address is the wrong host.
    const std::string by_name = server.origin();
    const std::string by_ip = "https://127.0.0.1:" + std::to_string(server.port());
    TransportOptions trusted;
    trusted.test_ca_pem = test::loopback_certificate().pem;
    const TransportOptions system{};
    const std::string at_name = "localhost:" + std::to_string(server.port());
    const std::string unverified = msg::certificate_not_verified("tunnel service", at_name);

    struct Case {
        std::string name;
        std::function<std::string()> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"status, system store", [&] { return outcome([&] { return fetch_tunnel_info(by_name, TOKEN, system); }); },
         unverified},
        {"status, public overload", [&] { return outcome([&] { return fetch_tunnel_info(by_name, TOKEN); }); },
         unverified},
        {"status, trusted", [&] { return outcome([&] { return fetch_tunnel_info(by_name, TOKEN, trusted); }); },
         "443 80"},
        {"status, trusted, wrong host name",
         [&] { return outcome([&] { return fetch_tunnel_info(by_ip, TOKEN, trusted); }); },
         msg::certificate_not_verified("tunnel service", "127.0.0.1:" + std::to_string(server.port()))},
        {"renew, system store", [&] { return failure([&] { renew_tunnel(by_name, TOKEN, 8.0, system); }); },
         unverified},
        {"renew, trusted", [&] { return failure([&] { renew_tunnel(by_name, TOKEN, 8.0, trusted); }); }, "<no error>"},
        {"lookup, system store",
         [&] {
             return failure([&] { resolve_ipv4_via_8_8_8_8(by_name + "/resolve", "relay", 3.0, system); });
         },
         msg::certificate_not_verified("relay lookup", at_name)},
        {"lookup, trusted",
         [&] {
             try {
                 return resolve_ipv4_via_8_8_8_8(by_name + "/resolve", "relay", 3.0, trusted);
             } catch (const ServiceError& e) {
                 return std::string(e.what());
             }
         },
         "192.0.2.44"},
        {"TLS to a plain server",
         [&] {
             const std::string url = "https://127.0.0.1:" + std::to_string(plain.port());
             return outcome([&] { return fetch_tunnel_info(url, TOKEN, trusted); });
         },
         msg::tls_failed("tunnel service", "127.0.0.1:" + std::to_string(plain.port()))},
    };
    for (const auto& c : cases) {
        // Wine's TLS takes any certificate where the caller gives no CA of
        // its own (it checks none against the system's store); Windows' own
        // refuses these. The cases with the test's CA run everywhere.
        const bool system_store =
            c.name.find("system store") != std::string::npos || c.name == "status, public overload";
        if (system_store && test::running_under_wine())
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
}

// --------------------------------------------------------------------- proxy

TEST(Proxy, PlainRequestsGoThroughTheEnvironmentsProxy) {
    LoopbackServer proxy;
    proxy.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(test::ports_body(3128, 8080), "application/json");
    });
    proxy.start();
    const int target_port = test::closed_port();  // only the proxy can answer for it
    const std::string base = "http://127.0.0.1:" + std::to_string(target_port);

    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    {
        test::ScopedEnv http_proxy("http_proxy", proxy.origin());
        EXPECT_EQ(outcome([&] { return fetch_tunnel_info(base, "t k"); }), "3128 8080");
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, base + "/tunnel/status?token=t%20k");
        const std::map<std::string, std::string> headers = {
            {"host", "127.0.0.1:" + std::to_string(target_port)},
            {"accept-encoding", "identity"},
            {"user-agent", "QuillmereTunnelClient/1.0"},
            {"connection", "close"},
        };
        EXPECT_EQ(requests[0].headers, headers);

        // A host on the no-proxy list is reached directly (and refuses).
        test::ScopedEnv direct("no_proxy", "127.0.0.1");
        EXPECT_EQ(outcome([&] { return fetch_tunnel_info(base, "t"); })
                      .rfind("Could not connect to the tunnel service at 127.0.0.1:" + std::to_string(target_port), 0),
                  0u);
        EXPECT_EQ(proxy.requests().size(), 1u);
    }
}

TEST(Proxy, HttpsRequestsAreTunnelled) {
    CannedServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    const int target_port = test::closed_port();
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    test::ScopedEnv https_proxy("https_proxy", proxy.origin());
    EXPECT_EQ(outcome([&] { return fetch_tunnel_info("https://127.0.0.1:" + std::to_string(target_port), TOKEN); }),
              msg::proxy_failed("tunnel service", "127.0.0.1:" + std::to_string(target_port)));
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Only the CONNECT line reaches the proxy; the token stays inside the tunnel.
    EXPECT_EQ(requests[0].rfind("CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[0].find("SECRET"), std::string::npos);
}

// ----------------------------------------------------------------- time-outs

TEST(Timeouts, SilentServerFailsAfterAboutTheTimeout) {
    test::SilentListener silent;
    for (const std::string scheme : {"http", "https"}) {  // waiting for the answer / for the TLS handshake
        SCOPED_TRACE(scheme);
        const std::string base = scheme + "://127.0.0.1:" + std::to_string(silent.port());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure([&] { renew_tunnel(base, TOKEN, 1.0); }),
                  msg::timed_out("tunnel service", "127.0.0.1:" + std::to_string(silent.port())));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(elapsed, 0.8);
        EXPECT_LE(elapsed, 6.0);
    }
}

TEST(Timeouts, BoundEachWaitNotTheWholeCall) {
    // Ten pieces 0.3 s apart: the answer takes about 2.7 s in all, but no
    // single wait comes near the 2 s time-out.
    LoopbackServer server;
    server.routes().Post("/tunnel/renew", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
            static const std::string body = R"({"ok": true})" + std::string(28, ' ');
            constexpr std::size_t PIECE = 4;  // ten pieces
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            if (offset > 0) std::this_thread::sleep_for(300ms);
            return sink.write(body.data() + offset, std::min(PIECE, body.size() - offset));
        });
    });
    server.start();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { renew_tunnel(server.origin(), TOKEN, 2.0); }), "<no error>");
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.2);
}

// ------------------------------------------------------------------ aborts

// The status answer and the lookup answer trickle in, one byte every 200 ms,
// so no single wait comes near the time-out. The caller's abort check ends
// the request once it turns true, within about a second; one that is true
// from the start sends nothing.
TEST(Aborts, AbortCheckEndsATricklingRequest) {
    std::atomic<int> bytes_sent{0};
    std::atomic<bool> server_done{false};
    LoopbackServer server;
    const auto trickle = [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
            constexpr std::size_t MAX_BYTES = 100;  // 20 s at most
            if (offset >= MAX_BYTES || server_done) {
                sink.done();
                return true;
            }
            if (offset > 0) std::this_thread::sleep_for(200ms);
            ++bytes_sent;
            return sink.write(" ", 1);
        });
    };
    server.routes().Get("/tunnel/status", trickle);
    server.routes().Get("/resolve", trickle);
    server.start();

    const struct {
        const char* name;
        std::function<void(const TransportOptions&)> call;
    } cases[] = {
        {"status", [&](const TransportOptions& o) { fetch_tunnel_info(server.origin(), TOKEN, o); }},
        {"lookup",
         [&](const TransportOptions& o) { resolve_ipv4_via_8_8_8_8(server.origin() + "/resolve", "relay.test", 8.0, o); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> abort{false};
        TransportOptions options;
        options.should_abort = [&abort] { return abort.load(); };

        // Asked to abort before it starts: nothing reaches the server.
        abort = true;
        const auto requests_before = server.requests().size();
        EXPECT_THROW(c.call(options), RequestAborted);
        EXPECT_EQ(server.requests().size(), requests_before);

        // Asked to abort while the answer trickles in.
        abort = false;
        bytes_sent = 0;
        std::thread stopper([&] {
            for (int i = 0; i < 500 && bytes_sent < 3; ++i) std::this_thread::sleep_for(10ms);
            abort = true;
        });
        const auto start = std::chrono::steady_clock::now();
        bool aborted = false;
        try {
            c.call(options);
        } catch (const RequestAborted&) {
            aborted = true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_TRUE(aborted);
        EXPECT_GE(bytes_sent.load(), 3);
        EXPECT_LT(elapsed, 5s);  // the whole answer would take 20 s
    }
    server_done = true;
}

// --------------------------------------------------------------- concurrency

TEST(Concurrency, CallsFromSeveralThreadsAtOnce) {
    LoopbackServer server;
    server.routes().Get("/tunnel/status", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.get_param_value("token"));
        res.set_content(test::ports_body(10000 + n, 20000 + n), "application/json");
    });
    server.routes().Post("/tunnel/renew", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok": true})", "application/json");
    });
    server.routes().Get("/resolve", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(R"({"Answer": [{"type": 1, "data": ")" + req.get_param_value("name") + R"("}]})",
                        "application/json");
    });
    server.start();

    constexpr int THREADS = 8;
    constexpr int ROUNDS = 5;
    std::vector<std::string> problems(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < ROUNDS; ++i) {
                    const int n = t * 100 + i;
                    const TunnelPorts p = fetch_tunnel_info(server.origin(), std::to_string(n));
                    if (p.port != 10000 + n || p.local_port != 20000 + n) problems[t] += "wrong ports; ";
                    renew_tunnel(server.origin(), std::to_string(n), 8.0);
                    const std::string host = std::string("h").append(std::to_string(n));
                    if (resolve_ipv4_via_8_8_8_8(server.origin() + "/resolve", host) != host)
                        problems[t] += "wrong address; ";
                }
            } catch (const std::exception& e) {
                problems[t] += e.what();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(THREADS * ROUNDS * 3));
}

}  // namespace
}  // namespace qm
