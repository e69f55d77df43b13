#include "service/relay_lookup.hpp"

#include "service/encoding.hpp"
#include "service/http_request.hpp"
#include "service/json_rules.hpp"
#include "service/messages.hpp"
#include "service/transport_options.hpp"

namespace qm {
namespace {

constexpr int A_RECORD = 1;

// The record's `type` is the number 1 (1, 1.0, or the literal true); a text
// "1" is not.
bool is_a_record(const nlohmann::json& record)
{
    const nlohmann::json& type = member(record, "type");
    // nlohmann does not count a boolean as a number, so the literal true needs its own branch.
    if (type.is_boolean())
        return type.get<bool>();
    return type.is_number() && type.get<double>() == A_RECORD;
}

// The record's `TTL` when it is a number of seconds (0 included).
std::optional<double> ttl_of(const nlohmann::json& record)
{
    const nlohmann::json& ttl = member(record, "TTL");
    if (!ttl.is_number())
        return std::nullopt;
    const double seconds = ttl.get<double>();
    if (!(seconds >= 0))
        return std::nullopt;
    return seconds;
}

}  // namespace

std::string relay_ip_from_answer(std::string_view body, const std::string& host)
{
    return relay_answer_from(body, host).address;
}

RelayAnswer relay_answer_from(std::string_view body, const std::string& host)
{
    const nlohmann::json answer = parse_json_object(body);

    const nlohmann::json& records = member(answer, "Answer");
    if (is_set(records)) {
        if (!records.is_array())
            throw ServiceError(std::string(msg::ANSWER_NOT_ARRAY));
        for (const nlohmann::json& record : records) {
            if (!record.is_object())
                throw ServiceError(std::string(msg::RECORD_NOT_OBJECT));
            const nlohmann::json& data = member(record, "data");
            if (!is_a_record(record) || !is_set(data))
                continue;
            // An address that is not a text cannot become the relay's address.
            if (!data.is_string())
                throw ServiceError(std::string(msg::ADDRESS_NOT_TEXT));
            return RelayAnswer{data.get<std::string>(), ttl_of(record)};
        }
    }
    throw ServiceError(msg::no_tunnel_ip(host));
}

RelayAnswer look_up_relay(const std::string& doh_resolve_url, std::optional<std::string> hostname, double timeout,
                          const TransportOptions& options)
{
    const std::string host = normalise_host_name(hostname.value_or(std::string()));
    if (host.empty())
        throw ServiceError(std::string(msg::INVALID_HOSTNAME));

    HttpRequest request;
    request.url = doh_resolve_url + "?name=" + form_encode(host) + "&type=A";
    request.timeout = timeout;
    request.name = "relay lookup";
    return relay_answer_from(perform_http_request(request, options), host);
}

std::string resolve_ipv4_via_8_8_8_8(const std::string& doh_resolve_url, std::optional<std::string> hostname,
                                     double timeout, const TransportOptions& options)
{
    return look_up_relay(doh_resolve_url, std::move(hostname), timeout, options).address;
}

std::string resolve_ipv4_via_8_8_8_8(const std::string& doh_resolve_url, std::optional<std::string> hostname,
                                     double timeout)
{
    return resolve_ipv4_via_8_8_8_8(doh_resolve_url, std::move(hostname), timeout, TransportOptions{});
}

}  // namespace qm
