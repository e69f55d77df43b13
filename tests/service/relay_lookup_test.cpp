// The relay address lookup against a DNS-over-HTTPS stand-in on loopback.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/messages.hpp"
#include "service/relay_lookup.hpp"
#include "tests/service/test_support.hpp"

namespace qm {
namespace {

using test::LoopbackServer;

// Serves one settable body at /resolve and turns each lookup into a single string, so that the
// tests can be tables. A test calls answer_with() first and lookup() afterwards.
class RelayLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler reads body_ when a request arrives, not when the route is registered, so a
        // test can change the answer between lookups without restarting the server.
        server_.routes().Get("/resolve", [this](const httplib::Request&, httplib::Response& res) {
            // The test's thread is waiting in lookup() while this runs on one of the server's, so
            // the shared body is guarded.
            std::lock_guard lock(mutex_);
            res.set_content(body_, "application/dns-json");
        });
        server_.start();
    }

    void answer_with(std::string body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }

    // The prefix keeps a failure apart from a returned address, which can be any text since `data`
    // is passed on unchecked.
    std::string lookup(std::optional<std::string> host) {
        try {
            return resolve_ipv4_via_8_8_8_8(server_.origin() + "/resolve", std::move(host));
        } catch (const ServiceError& e) {
            return std::string("error: ") + e.what();
        }
    }

    LoopbackServer server_;
    std::mutex mutex_;
    std::string body_;
};

// Records are taken in order and the search ends at the first usable one: a 7 before it is an
// error, a 7 after it goes unnoticed. An `Answer` that is absent, null or empty, even as an
// object, means no address, while a filled object or a text is the wrong kind. Likewise `data`
// that is empty or null skips its record, but a number there is an error.
TEST_F(RelayLookupTest, Answers) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::string none = "error: " + msg::no_tunnel_ip("relay.example");
    const std::string e = "error: ";
    const std::vector<Case> cases = {
        {R"({"Status": 0, "Answer": [{"name": "relay.example.", "type": 1, "TTL": 60, "data": "203.0.113.7"}]})",
         "203.0.113.7"},
        // An alias first: skipped.
        {R"({"Answer": [{"type": 5, "data": "edge.example."}, {"type": 1, "data": "198.51.100.2"}]})",
         "198.51.100.2"},
        // Several A records: the first in the answer's order.
        {R"({"Answer": [{"type": 1, "data": "10.0.0.2"}, {"type": 1, "data": "10.0.0.1"}]})", "10.0.0.2"},
        // A DNS error status is not examined.
        {R"({"Status": 3, "Answer": [{"type": 1, "data": "192.0.2.9"}]})", "192.0.2.9"},
        // `type` is the number 1; true counts as 1, the text "1" does not.
        {R"({"Answer": [{"type": 1.0, "data": "192.0.2.1"}]})", "192.0.2.1"},
        {R"({"Answer": [{"type": true, "data": "192.0.2.2"}]})", "192.0.2.2"},
        {R"({"Answer": [{"type": "1", "data": "192.0.2.3"}]})", none},
        // `data` is returned unchanged, not trimmed or checked.
        {R"({"Answer": [{"type": 1, "data": " not-an-ip "}]})", " not-an-ip "},
        // A record without usable `data` is skipped.
        {R"({"Answer": [{"type": 1, "data": ""}]})", none},
        {R"({"Answer": [{"type": 1, "data": null}, {"type": 1, "data": "192.0.2.4"}]})", "192.0.2.4"},
        {R"({"Answer": [{"type": 1}]})", none},
        {R"({"Status": 0})", none},
        {R"({"Answer": []})", none},
        {R"({"Answer": null})", none},
        {R"({"Answer": {}})", none},
        // Wrong kinds.
        {R"({"Answer": [7, {"type": 1, "data": "192.0.2.5"}]})", e + std::string(msg::RECORD_NOT_OBJECT)},
        {R"({"Answer": [{"type": 1, "data": "192.0.2.6"}, 7]})", "192.0.2.6"},
        {R"({"Answer": {"type": 1, "data": "192.0.2.7"}})", e + std::string(msg::ANSWER_NOT_ARRAY)},
        {R"({"Answer": "192.0.2.8"})", e + std::string(msg::ANSWER_NOT_ARRAY)},
        {R"({"Answer": [{"type": 1, "data": 3221225985}]})", e + std::string(msg::ADDRESS_NOT_TEXT)},
        {R"([{"type": 1, "data": "192.0.2.10"}])", e + std::string(msg::NOT_AN_OBJECT)},
        {"\xEF\xBB\xBF{\"Answer\": []}", e + std::string(msg::NOT_JSON)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer_with(c.body);
        EXPECT_EQ(lookup("relay.example"), c.expected);
    }
}

// The TTL that goes with the address: the record's own, of the record whose
// address is given; nothing when it is not a number of at least 0.
TEST(RelayAnswer, TtlOfTheRecordGiven) {
    const struct {
        const char* body;
        std::optional<double> ttl;
    } cases[] = {
        {R"({"Answer": [{"type": 1, "TTL": 60, "data": "203.0.113.7"}]})", 60},
        {R"({"Answer": [{"type": 1, "TTL": 0, "data": "203.0.113.7"}]})", 0},
        {R"({"Answer": [{"type": 1, "TTL": 2.5, "data": "203.0.113.7"}]})", 2.5},
        {R"({"Answer": [{"type": 1, "TTL": 4294967295, "data": "203.0.113.7"}]})", 4294967295.0},
        // The alias's TTL is not the address's.
        {R"({"Answer": [{"type": 5, "TTL": 9, "data": "a."}, {"type": 1, "TTL": 70, "data": "203.0.113.7"}]})", 70},
        {R"({"Answer": [{"type": 5, "TTL": 9, "data": "a."}, {"type": 1, "data": "203.0.113.7"}]})", std::nullopt},
        {R"({"Answer": [{"type": 1, "data": "203.0.113.7"}]})", std::nullopt},
        {R"({"Answer": [{"type": 1, "TTL": -1, "data": "203.0.113.7"}]})", std::nullopt},
        {R"({"Answer": [{"type": 1, "TTL": "60", "data": "203.0.113.7"}]})", std::nullopt},
        {R"({"Answer": [{"type": 1, "TTL": true, "data": "203.0.113.7"}]})", std::nullopt},
        {R"({"Answer": [{"type": 1, "TTL": null, "data": "203.0.113.7"}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(relay_answer_from(c.body, "relay.example"), (RelayAnswer{"203.0.113.7", c.ttl}));
    }
}

// Answers of about 600 KB nested as deep as their size allows end as a
// result or a clean error.
TEST_F(RelayLookupTest, DeeplyNestedAnswers) {
    const std::size_t depth = 300'000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // The outer array passes as the record list; its first element is another array, hence the
    // complaint about the record.
    answer_with(R"({"Answer": )" + deep + "}");
    EXPECT_EQ(lookup("relay.example"), "error: " + std::string(msg::RECORD_NOT_OBJECT));
    // The nested array is not empty, so it counts as present and fails for not being a text.
    answer_with(R"({"Answer": [{"type": 1, "data": )" + deep + "}]}");
    EXPECT_EQ(lookup("relay.example"), "error: " + std::string(msg::ADDRESS_NOT_TEXT));
    // In a member the lookup does not use, the nesting still has to be parsed but does not change
    // the result.
    answer_with(R"({"Comment": )" + deep + R"(, "Answer": [{"type": 1, "data": "203.0.113.7"}]})");
    EXPECT_EQ(lookup("relay.example"), "203.0.113.7");
}

// White space is stripped from both ends first, then dots, and blanks uncovered by that stay: ".
// in side ." becomes " in side ". The query uses form encoding, with a blank as +, a slash as %2F
// and a plus as %2B.
TEST_F(RelayLookupTest, QueryOnTheWire) {
    struct Case {
        std::optional<std::string> host;
        std::string target;
        // Trimmed like the name in the query, but not encoded.
        std::string shown;  // the host name in the "Couldn't get" message
    };
    const std::vector<Case> cases = {
        {"tunnel.quillmere.net", "/resolve?name=tunnel.quillmere.net&type=A", "tunnel.quillmere.net"},
        {" \xC2\xA0.tunnel.quillmere.net.\t", "/resolve?name=tunnel.quillmere.net&type=A", "tunnel.quillmere.net"},
        {". in side .", "/resolve?name=+in+side+&type=A", " in side "},
        {"a/b+c\xC3\xA9", "/resolve?name=a%2Fb%2Bc%C3%A9&type=A", "a/b+c\xC3\xA9"},
    };
    // Without records each lookup ends in the "Couldn't get" message, which makes the trimmed name
    // visible.
    answer_with(R"({"Status": 0})");
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.host);
        EXPECT_EQ(lookup(c.host), "error: " + msg::no_tunnel_ip(c.shown));
        const auto r = server_.requests().back();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, c.target);
        const std::map<std::string, std::string> headers = {
            {"host", "127.0.0.1:" + std::to_string(server_.port())},
            {"accept-encoding", "identity"},
            {"user-agent", "QuillmereTunnelClient/1.0"},
            {"connection", "close"},
        };
        // The whole map is compared, so an extra header fails the test just as a missing one does.
        EXPECT_EQ(r.headers, headers);
    }
}

// The last four entries are not blank as such: they have nothing left once white space and dots
// are gone.
TEST_F(RelayLookupTest, InvalidHostNamesFailWithoutARequest) {
    const std::vector<std::optional<std::string>> hosts = {
        std::nullopt, "", "   ", "\xE3\x80\x80\xC2\xA0", "...", " \t.. \n", "\xE2\x80\xA8.\xE2\x80\xA9"};
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.value_or("<absent>"));
        EXPECT_EQ(lookup(host), "error: " + std::string(msg::INVALID_HOSTNAME));
    }
    // One check after the loop is enough, since a request for any of the names would have left a
    // record.
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace qm
