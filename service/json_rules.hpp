#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// How the service client reads the JSON answers of the service and of the DNS
// lookup. Pure functions; failures throw ServiceError with a message from
// service/messages.hpp.
namespace qm {

// Decodes the body as UTF-8 (invalid sequences become U+FFFD) and parses it as
// one JSON value that must be an object. A leading byte-order mark and an
// empty body are not JSON. Of a member given twice, the last counts.
nlohmann::json parse_json_object(std::string_view body);

// "Set": present and not false, null, zero or empty (text, array or object).
// Pass a null value for an absent member.
bool is_set(const nlohmann::json& value);

// The member's value, or null when it is absent.
const nlohmann::json& member(const nlohmann::json& object, std::string_view name);

// A whole decimal integer in a text: white space around it, one leading sign
// and leading zeros allowed; ASCII digits only, no "_" between them. Values
// beyond the long long range saturate (they only ever fail a range test).
std::optional<long long> parse_integer_text(std::string_view utf8);

// A port member as a number: not set gives 0, true gives 1, a number its
// integer part (truncated toward zero), a text its integer value; anything
// else fails, naming the member.
long long convert_port(const nlohmann::json& value, std::string_view member_name);

// The longest text of the service's that becomes a message (an `error`
// member, a reason phrase), in code points, the ellipsis included.
constexpr std::size_t ERROR_TEXT_MAX_CHARS = 300;

// The UTF-8 text as it is when it has at most ERROR_TEXT_MAX_CHARS code
// points, else its first ERROR_TEXT_MAX_CHARS - 1 and "…": never cut inside a
// code point.
std::string capped_text(std::string_view utf8);

// The text shown for an `error` member: a text as it is, any other value in
// its compact JSON form, either cut as capped_text cuts. Any nesting depth is
// fine.
std::string error_text(const nlohmann::json& value);

}  // namespace qm
