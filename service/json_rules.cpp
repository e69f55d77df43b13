#include "service/json_rules.hpp"

#include <cmath>
#include <limits>

#include "service/messages.hpp"
#include "service/service_error.hpp"
#include "service/text.hpp"

namespace qm {
namespace {

constexpr long long SATURATION = std::numeric_limits<long long>::max() / 16;

long long clamp_to_saturation(long double v) {
    if (v > SATURATION) return SATURATION;
    if (v < -SATURATION) return -SATURATION;
    return static_cast<long long>(v);
}

}  // namespace

nlohmann::json parse_json_object(std::string_view body) {
    const std::string text = decode_utf8_lossy(body);
    // The parser would silently skip a byte-order mark; the service never
    // sends one, so a body that starts with it is not the JSON we expect.
    if (text.empty() || text.rfind("\xEF\xBB\xBF", 0) == 0) throw ServiceError(std::string(msg::NOT_JSON));

    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) throw ServiceError(std::string(msg::NOT_JSON));
    if (!value.is_object()) throw ServiceError(std::string(msg::NOT_AN_OBJECT));
    return value;
}

bool is_set(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null: return false;
        case T::boolean: return value.get<bool>();
        case T::number_integer: return value.get<std::int64_t>() != 0;
        case T::number_unsigned: return value.get<std::uint64_t>() != 0;
        case T::number_float: return value.get<double>() != 0.0;
        case T::string: return !value.get_ref<const std::string&>().empty();
        case T::array:
        case T::object: return !value.empty();
        default: return true;
    }
}

const nlohmann::json& member(const nlohmann::json& object, std::string_view name) {
    static const nlohmann::json absent;
    if (!object.is_object()) return absent;
    const auto it = object.find(std::string(name));
    return it == object.end() ? absent : *it;
}

std::optional<long long> parse_integer_text(std::string_view utf8) {
    const std::string text = trim_unicode(utf8);
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    long long value = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value < SATURATION) value = value * 10 + (c - '0');
    }
    if (value > SATURATION) value = SATURATION;
    return negative ? -value : value;
}

long long convert_port(const nlohmann::json& value, std::string_view member_name) {
    using T = nlohmann::json::value_t;
    if (!is_set(value)) return 0;
    switch (value.type()) {
        case T::boolean: return 1;  // only true is set
        case T::number_integer: return clamp_to_saturation(value.get<std::int64_t>());
        case T::number_unsigned: return clamp_to_saturation(value.get<std::uint64_t>());
        case T::number_float: {
            const double d = value.get<double>();
            if (!std::isfinite(d)) break;
            return clamp_to_saturation(std::trunc(d));
        }
        case T::string:
            if (const auto parsed = parse_integer_text(value.get_ref<const std::string&>())) return *parsed;
            break;
        default: break;
    }
    throw ServiceError(msg::port_not_integer(member_name));
}

std::string error_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm
