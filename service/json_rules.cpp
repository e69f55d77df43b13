#include "service/json_rules.hpp"

#include <cmath>
#include <limits>

#include "service/messages.hpp"
#include "service/service_error.hpp"
#include "text/text.hpp"

namespace qm {
namespace {

constexpr long long SATURATION = std::numeric_limits<long long>::max() / 16;

long long clamp_to_saturation(long double v)
{
    if (v > SATURATION)
        return SATURATION;
    if (v < -SATURATION)
        return -SATURATION;
    return static_cast<long long>(v);
}

}  // namespace

nlohmann::json parse_json_object(std::string_view body)
{
    const std::string text = decode_utf8_lossy(body);
    // The parser would silently skip a byte-order mark; the service never
    // sends one, so a body that starts with it is not the JSON we expect.
    if (text.empty() || text.rfind("\xEF\xBB\xBF", 0) == 0)
        throw ServiceError(std::string(msg::NOT_JSON));

    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        throw ServiceError(std::string(msg::NOT_JSON));
    if (!value.is_object())
        throw ServiceError(std::string(msg::NOT_AN_OBJECT));
    return value;
}

bool is_set(const nlohmann::json& value)
{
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

const nlohmann::json& member(const nlohmann::json& object, std::string_view name)
{
    static const nlohmann::json absent;
    if (!object.is_object())
        return absent;
    const auto it = object.find(std::string(name));
    return it == object.end() ? absent : *it;
}

std::optional<long long> parse_integer_text(std::string_view utf8)
{
    const std::string text = trim_unicode(utf8);
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty())
        return std::nullopt;
    long long value = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (value < SATURATION)
            value = value * 10 + (c - '0');
    }
    if (value > SATURATION)
        value = SATURATION;
    return negative ? -value : value;
}

long long convert_port(const nlohmann::json& value, std::string_view member_name)
{
    using T = nlohmann::json::value_t;
    if (!is_set(value))
        return 0;
    switch (value.type()) {
    case T::boolean: return 1;  // only true is set
    case T::number_integer: return clamp_to_saturation(value.get<std::int64_t>());
    case T::number_unsigned: return clamp_to_saturation(value.get<std::uint64_t>());
    case T::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d))
            break;
        return clamp_to_saturation(std::trunc(d));
    }
    case T::string:
        if (const auto parsed = parse_integer_text(value.get_ref<const std::string&>()))
            return *parsed;
        break;
    default: break;
    }
    throw ServiceError(msg::port_not_integer(member_name));
}

namespace {

std::string compact_scalar(const nlohmann::json& scalar)
{
    return scalar.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Collects text up to a number of code points and notes whether more came.
class BoundedText {
public:
    explicit BoundedText(std::size_t limit) : limit_(limit) {}

    bool full() const { return overflow_; }

    void append(std::string_view text)
    {
        for (std::size_t i = 0; i < text.size() && !overflow_; ++i) {
            const bool starts_code_point = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
            if (starts_code_point && ++count_ > limit_) {
                overflow_ = true;
                break;
            }
            out_.push_back(text[i]);
        }
    }

    // The text, or its first limit - 1 code points and the ellipsis.
    std::string finish() &&
    {
        if (!overflow_)
            return std::move(out_);
        std::size_t keep = out_.size();
        // Drop the last code point to make room for the ellipsis.
        while (keep > 0 && (static_cast<unsigned char>(out_[--keep]) & 0xC0) == 0x80) {}
        out_.resize(keep);
        out_ += msg::ELLIPSIS;
        return std::move(out_);
    }

private:
    std::size_t limit_;
    std::size_t count_ = 0;
    bool overflow_ = false;
    std::string out_;
};

}  // namespace

std::string capped_text(std::string_view utf8)
{
    BoundedText text(ERROR_TEXT_MAX_CHARS);
    text.append(utf8);
    return std::move(text).finish();
}

std::string error_text(const nlohmann::json& value)
{
    if (value.is_string())
        return capped_text(value.get_ref<const std::string&>());
    if (!value.is_structured())
        return compact_scalar(value);

    // The compact JSON form, written with an explicit stack rather than by
    // recursion: the answer may nest as deep as its size allows. Writing
    // stops as soon as the text is longer than a dialog can show.
    struct Level {
        const nlohmann::json* node;
        nlohmann::json::const_iterator next;
    };
    BoundedText text(ERROR_TEXT_MAX_CHARS);
    std::vector<Level> stack;
    const auto open = [&](const nlohmann::json& node) {
        if (!node.is_structured()) {
            text.append(compact_scalar(node));
            return;
        }
        text.append(node.is_array() ? "[" : "{");
        stack.push_back({&node, node.cbegin()});
    };
    open(value);
    while (!stack.empty() && !text.full()) {
        Level& level = stack.back();
        if (level.next == level.node->cend()) {
            text.append(level.node->is_array() ? "]" : "}");
            stack.pop_back();
            continue;
        }
        if (level.next != level.node->cbegin())
            text.append(",");
        const auto item = level.next++;
        if (level.node->is_object()) {
            text.append(compact_scalar(nlohmann::json(item.key())));
            text.append(":");
        }
        open(*item);  // may grow the stack: `level` is not used past here
    }
    return std::move(text).finish();
}

}  // namespace qm
