// The status and renewal calls against a real HTTP server on loopback: what
// they send, and what they make of each answer.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/json_rules.hpp"
#include "service/messages.hpp"
#include "service/service_api.hpp"
#include "tests/service/test_support.hpp"

namespace qm {
namespace {

using test::failure;
using test::LoopbackServer;
using test::outcome;
using test::RecordedRequest;

// For the tests that look at the answer. The handler does not check the token, so any text would
// do.
constexpr const char* TOKEN = "SECRET-token-4711";


// One server that answers both calls with whatever body the test sets.
class ServiceApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One handler serves both routes, so a test can put the same body before both calls.
        const auto answer = [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.status = status_;
            res.set_content(body_, "application/json");
        };
        // The leading .* accepts a path in front of the endpoint, which the base URL test relies
        // on.
        server_.routes().Get(R"(.*/tunnel/status)", answer);
        server_.routes().Post(R"(.*/tunnel/renew)", answer);
        server_.start();
    }

    // The status falls back to 200 on each call that does not name one, so an error status does
    // not carry over to the next answer.
    void answer_with(std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
        status_ = status;
    }

    LoopbackServer server_;
    std::mutex mutex_;
    std::string body_;
    int status_ = 200;
};

// The cases follow the order in which an answer is judged: it must be a JSON object, `ok` must be
// set, `tunnel` must be an object, both ports must convert, and then both must lie in 1..65535.
// The first step that fails decides the message.
TEST_F(ServiceApiTest, StatusAnswers) {
    struct Case {
        std::string body;
        // The two ports separated by a blank, or the message of the error.
        std::string expected;
    };
    const std::string invalid(msg::INVALID_PORT_INFO);
    // A missing port converts to 0 and so ends as invalid port info, not as a conversion error. A
    // `tunnel` of null or [] gets that same message because it is not set, while [1, 2] is set but
    // of the wrong kind. Fractions are dropped, so 53640.9 is 53640, and true counts as port 1.
    const std::vector<Case> cases = {
        {R"({"ok": true, "tunnel": {"port": "30001", "local_port": 53640}})", "30001 53640"},
        {R"({"ok": true, "tunnel": {"port": " 30001 ", "local_port": "\t53640\n"}})", "30001 53640"},
        {"{\"ok\": true, \"tunnel\": {\"port\": \"\xC2\xA0+030001\xE3\x80\x80\", \"local_port\": 53640.9}}",
         "30001 53640"},
        {R"({"ok": "yes", "tunnel": {"port": true, "local_port": 65535}})", "1 65535"},
        {R"({"ok": true, "error": "ignored", "tunnel": {"port": 1, "local_port": 2}})", "1 2"},
        {R"({"ok": true, "tunnel": {"port": 30001}})", invalid},
        {R"({"ok": true})", invalid},
        {R"({"ok": true, "tunnel": null})", invalid},
        {R"({"ok": true, "tunnel": []})", invalid},
        {R"({"ok": true, "tunnel": {"port": 65536, "local_port": 2}})", invalid},
        {R"({"ok": true, "tunnel": {"port": 1, "local_port": -1}})", invalid},
        {R"({"ok": true, "tunnel": {"port": "-0", "local_port": 2}})", invalid},
        {R"({"ok": true, "tunnel": {"port": 1e300, "local_port": 2}})", invalid},
        {R"({"ok": true, "tunnel": {"port": 99999999999999999999999, "local_port": 2}})", invalid},
        // Both conversions come before the range test, port before local_port.
        {R"({"ok": true, "tunnel": {"port": 0, "local_port": "12a"}})", msg::port_not_integer("local_port")},
        {R"({"ok": true, "tunnel": {"port": "1.5", "local_port": "x"}})", msg::port_not_integer("port")},
        {R"({"ok": true, "tunnel": {"port": "0x10", "local_port": 2}})", msg::port_not_integer("port")},
        {R"({"ok": true, "tunnel": {"port": "1 2", "local_port": 2}})", msg::port_not_integer("port")},
        {R"({"ok": true, "tunnel": {"port": [1], "local_port": 2}})", msg::port_not_integer("port")},
        {R"({"ok": true, "tunnel": {"port": 1, "local_port": {"n": 2}}})", msg::port_not_integer("local_port")},
        {R"({"ok": true, "tunnel": "30001"})", std::string(msg::TUNNEL_NOT_OBJECT)},
        {R"({"ok": true, "tunnel": [1, 2]})", std::string(msg::TUNNEL_NOT_OBJECT)},
        // `ok` not set: the service's own text, or the fixed one.
        {R"({"ok": false, "error": "Token expired"})", "Token expired"},
        {R"({"ok": false, "error": "  spaced  "})", "  spaced  "},
        {R"({"ok": false})", std::string(msg::FETCH_FAILED)},
        {R"({})", std::string(msg::FETCH_FAILED)},
        {R"({"ok": 0, "error": ""})", std::string(msg::FETCH_FAILED)},
        {R"({"ok": null, "error": false, "tunnel": {"port": 1, "local_port": 2}})", std::string(msg::FETCH_FAILED)},
        {R"({"ok": false, "error": 42})", "42"},
        {R"({"ok": false, "error": {"code": [1, true]}})", R"({"code":[1,true]})"},
        {"{\"ok\": false, \"error\": \"bad \xFF byte\"}", "bad \xEF\xBF\xBD byte"},
        // Duplicate members: the last counts.
        {R"({"ok": true, "ok": false, "tunnel": {"port": 1, "local_port": 2}})", std::string(msg::FETCH_FAILED)},
        {R"({"ok": false, "ok": true, "tunnel": {"port": 1, "local_port": 2}})", "1 2"},
        {R"({"ok": true, "tunnel": {"port": 1, "port": 7, "local_port": 2}})", "7 2"},
        // Not JSON, or not an object.
        {"\xEF\xBB\xBF{\"ok\": true, \"tunnel\": {\"port\": 1, \"local_port\": 2}}", std::string(msg::NOT_JSON)},
        {"", std::string(msg::NOT_JSON)},
        {R"({"ok": true, "tunnel": {"port": 1, "local_port": 2}} trailing)", std::string(msg::NOT_JSON)},
        {"<html>502</html>", std::string(msg::NOT_JSON)},
        {" \r\n{\"ok\": true, \"tunnel\": {\"port\": 1, \"local_port\": 2}}\n\t ", "1 2"},
        {R"([{"ok": true}])", std::string(msg::NOT_AN_OBJECT)},
        {R"("ok")", std::string(msg::NOT_AN_OBJECT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer_with(c.body);
        // The origin is taken from the running server, and the call is wrapped so that a result
        // and an error compare as the same kind of text.
        EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin(), TOKEN); }), c.expected);
    }
}

// A renewal has no result to return, so success shows as "<no error>". `ok` follows the same rule
// as for the status: 1 is enough, and an `error` beside it is ignored.
TEST_F(ServiceApiTest, RenewalAnswers) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"ok": true})", "<no error>"},
        {R"({"ok": 1, "error": "ignored"})", "<no error>"},
        {R"({"ok": false})", std::string(msg::RENEW_FAILED)},
        {R"({})", std::string(msg::RENEW_FAILED)},
        {R"({"ok": false, "error": "No such tunnel"})", "No such tunnel"},
        {R"({"ok": false, "ok": true})", "<no error>"},
        {R"([true])", std::string(msg::NOT_AN_OBJECT)},
        {"", std::string(msg::NOT_JSON)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer_with(c.body);
        EXPECT_EQ(failure([&] { renew_tunnel(server_.origin(), TOKEN); }), c.expected);
    }
}

// Answers of about 600 KB nested as deep as their size allows end as clean
// errors, in every place of the answer.
TEST_F(ServiceApiTest, DeeplyNestedAnswersEndAsErrors) {
    const std::size_t depth = 300'000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // The cut falls among the opening brackets, long before the first closing one, and the
    // ellipsis takes the last place within the limit.
    const std::string cut = std::string(ERROR_TEXT_MAX_CHARS - 1, '[') + std::string(msg::ELLIPSIS);
    // Puts the nested value between two pieces of JSON, so each step below moves it to another
    // member.
    const auto body = [&](std::string_view before, std::string_view after) {
        return std::string(before) + deep + std::string(after);
    };
    // A filled array as `error` counts as set, so its shortened JSON text becomes the message of
    // both calls.
    answer_with(body(R"({"ok": false, "error": )", "}"));
    EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin(), TOKEN); }), cut);
    EXPECT_EQ(failure([&] { renew_tunnel(server_.origin(), TOKEN); }), cut);

    // A filled array is no port, so the conversion fails before the range is looked at.
    answer_with(body(R"({"ok": true, "tunnel": {"port": )", R"(, "local_port": 2}})"));
    EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin(), TOKEN); }), msg::port_not_integer("port"));
    // The nesting sits in a member that neither call reads. The status call returns its ports, and
    // the renewal needs nothing but `ok`.
    answer_with(body(R"({"ok": true, "tunnel": {"port": 1, "local_port": 2, "extra": )", "}}"));
    EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin(), TOKEN); }), "1 2");
    EXPECT_EQ(failure([&] { renew_tunnel(server_.origin(), TOKEN); }), "<no error>");

    // Unclosed: not JSON.
    answer_with(R"({"ok": false, "error": )" + std::string(depth, '['));
    // The body does not parse, so its `ok` and `error` are not considered and the message is not a
    // shortened text.
    EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin(), TOKEN); }), std::string(msg::NOT_JSON));
}

// Both bodies are well-formed answers, so the status alone explains the result: the 404 hides the
// service's own error text, and the 500 fails although `ok` is true.
TEST_F(ServiceApiTest, ErrorStatusWinsOverTheBodysError) {
    answer_with(R"({"ok": false, "error": "Unknown token"})", 404);
    // Built at run time because it contains the port the server is listening on.
    const std::string from = " (from the tunnel service at 127.0.0.1:" + std::to_string(server_.port()) + ")";
    EXPECT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin(), TOKEN); }), "HTTP Error 404: Not Found" + from);
    answer_with(R"({"ok": true})", 500);
    EXPECT_EQ(failure([&] { renew_tunnel(server_.origin(), TOKEN); }), "HTTP Error 500: Internal Server Error" + from);
}

// What both kinds of request send. The host header is left out because its port is known only once
// a server runs.
const std::map<std::string, std::string> GET_HEADERS_WITHOUT_HOST = {
    {"accept-encoding", "identity"},
    {"user-agent", "QuillmereTunnelClient/1.0"},
    {"connection", "close"},
};

// Without a body the result describes the GET, which must carry no content headers; with one it
// describes the POST. The length counts bytes of the body as sent, so {"token": "abc"} gives 16.
std::map<std::string, std::string> expected_headers(const LoopbackServer& server, const std::string& body = {}) {
    // A copy, so the additions below do not reach the shared map.
    auto headers = GET_HEADERS_WITHOUT_HOST;
    headers["host"] = "127.0.0.1:" + std::to_string(server.port());
    if (!body.empty()) {
        headers["content-type"] = "application/json";
        headers["content-length"] = std::to_string(body.size());
    }
    return headers;
}

// The token is percent-encoded by its UTF-8 bytes, so one accented letter becomes %C3%A9. A blank
// is %20 and a slash stays as it is, unlike in the relay lookup's query, where they become + and
// %2F. Characters with a meaning in a query, such as & and =, have to be encoded or they would end
// the token early.
TEST_F(ServiceApiTest, StatusRequestOnTheWire) {
    struct Case {
        std::string token;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"abc123", "/tunnel/status?token=abc123"},
        {"a b", "/tunnel/status?token=a%20b"},
        {"a/b", "/tunnel/status?token=a/b"},
        {"caf\xC3\xA9", "/tunnel/status?token=caf%C3%A9"},
        {"k?x=1&y#z+%", "/tunnel/status?token=k%3Fx%3D1%26y%23z%2B%25"},
        {"_.-~", "/tunnel/status?token=_.-~"},
    };
    answer_with(test::ports_body(1, 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        // ASSERT stops here on a failure: the call may not have reached the server, and back()
        // needs a recorded request.
        ASSERT_EQ(outcome([&] { return fetch_tunnel_info(server_.origin(), c.token); }), "1 2");
        const RecordedRequest r = server_.requests().back();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_EQ(r.target, c.target);
        // No body is passed, so a content type or length on the GET would fail the comparison.
        EXPECT_EQ(r.headers, expected_headers(server_));
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(ServiceApiTest, RenewalRequestOnTheWire) {
    struct Case {
        std::string token;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"abc", R"({"token": "abc"})"},
        {"q\"t\tx", R"({"token": "q\"t\tx"})"},
        {"caf\xC3\xA9/\xF0\x9F\x98\x80", R"({"token": "caf\u00e9/\ud83d\ude00"})"},
        {"a\\b\x7F", R"({"token": "a\\b\u007f"})"},
    };
    answer_with(R"({"ok": true})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        ASSERT_EQ(failure([&] { renew_tunnel(server_.origin(), c.token, 8.0); }), "<no error>");
        const RecordedRequest r = server_.requests().back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_EQ(r.target, "/tunnel/renew");
        // The expected body is passed in, so the content length has to match the escaped form, not
        // the shorter token.
        EXPECT_EQ(r.headers, expected_headers(server_, c.body));
        EXPECT_EQ(r.body, c.body);
    }
}

// Slashes at the end are dropped before the endpoint is appended, so "/api/v1//" leads to
// "/api/v1/tunnel/status" without a doubled slash. A path made of nothing but slashes disappears.
TEST_F(ServiceApiTest, BaseUrlKeepsItsPathAndLosesTrailingSlashes) {
    struct Case {
        std::string suffix;
        // What stands before /tunnel in the request's target.
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"/", ""},
        {"///", ""},
        {"/api/v1", "/api/v1"},
        {"/api/v1//", "/api/v1"},
    };
    // One body suits both calls: the renewal reads `ok`, and the status call also reads the ports.
    answer_with(R"({"ok": true, "tunnel": {"port": 5, "local_port": 6}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        const std::string base = server_.origin() + c.suffix;
        ASSERT_EQ(outcome([&] { return fetch_tunnel_info(base, "t"); }), "5 6");
        EXPECT_EQ(server_.requests().back().target, c.prefix + "/tunnel/status?token=t");
        ASSERT_EQ(failure([&] { renew_tunnel(base, "t"); }), "<no error>");
        // The renewal builds its address by the same rule, but without a query.
        EXPECT_EQ(server_.requests().back().target, c.prefix + "/tunnel/renew");
    }
}

}  // namespace
}  // namespace qm
