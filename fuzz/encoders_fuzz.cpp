// The encoders of what the client sends: the token in the status query, the
// host name in the lookup query, the renewal body and its JSON escaping, the
// base URL's trailing slashes and the lookup's host name normalisation. The
// whole input is the token (or host, or URL).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "service/encoding.hpp"
#include "text/text.hpp"

using namespace qm;
using qm::fuzz::is_ascii;
using qm::fuzz::is_valid_utf8;

namespace {

bool is_unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
}

int upper_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;  // lower-case hex is not what the encoders write
}

// Undoes %XX (upper-case hex only) and, for form encoding, "+"; nothing when
// the text holds any other byte than `plain` allows.
template <class Plain>
std::optional<std::string> percent_decode(std::string_view encoded, bool plus_is_space, Plain plain)
{
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            if (encoded.size() - i < 3)
                return std::nullopt;
            const int hi = upper_hex_value(encoded[i + 1]);
            const int lo = upper_hex_value(encoded[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        }
        else if (plus_is_space && c == '+') {
            out += ' ';
        }
        else if (plain(c)) {
            out += c;
        }
        else {
            return std::nullopt;
        }
    }
    return out;
}

void check_query_encoders(std::string_view token)
{
    const std::string query = percent_encode_token(token);
    FUZZ_CHECK(percent_decode(query, false, [](char c) { return is_unreserved(c) || c == '/'; }) == token);

    const std::string form = form_encode(token);
    FUZZ_CHECK(percent_decode(form, true, is_unreserved) == token);
}

void check_json(std::string_view token)
{
    const std::string escaped = json_escape_ascii(token);
    FUZZ_CHECK(is_ascii(escaped));
    for (const char c : escaped)
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    // Inside quotes it is one JSON text: the token, decoded as the service
    // will read it.
    const std::string expected = decode_utf8_lossy(token);
    const auto literal = nlohmann::json::parse("\"" + escaped + "\"", nullptr, false);
    FUZZ_CHECK(literal.is_string() && literal.get<std::string>() == expected);

    const auto body = nlohmann::json::parse(renewal_body(token), nullptr, false);
    FUZZ_CHECK(body.is_object() && body.size() == 1 && body.contains("token"));
    FUZZ_CHECK(body["token"].is_string() && body["token"].get<std::string>() == expected);
    if (is_valid_utf8(token))
        FUZZ_CHECK(body["token"].get<std::string>() == token);
}

void check_url_and_host(std::string_view text)
{
    const std::string stripped = strip_trailing_slashes(text);
    FUZZ_CHECK(!stripped.ends_with('/'));
    FUZZ_CHECK(text.starts_with(stripped));
    FUZZ_CHECK(text.substr(stripped.size()).find_first_not_of('/') == std::string_view::npos);

    const std::string host = normalise_host_name(text);
    FUZZ_CHECK(!host.starts_with('.') && !host.ends_with('.'));
    FUZZ_CHECK(host.size() <= text.size());
    FUZZ_CHECK(text.find(host) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_query_encoders(text);
    check_json(text);
    check_url_and_host(text);
    return 0;
}
