/*
 * Asks the tunnel service for a tunnel's two ports and renews its expiry. Each call builds one
 * request, sends it and passes the body to a checker that works on bytes alone. Both checkers
 * parse the body as a JSON object and then apply the same test of its ok member, which differs
 * only in the fallback message.
 */
#include "service/service_api.hpp"

#include "service/encoding.hpp"
#include "service/http_request.hpp"
#include "service/json_rules.hpp"
#include "service/messages.hpp"
#include "service/transport_options.hpp"

namespace qm {
namespace {

constexpr double STATUS_TIMEOUT_SEC = 8.0;

// Fails with the service's own `error` text, or `fallback` when it gives none,
// unless the answer's `ok` is set.
void require_ok(const nlohmann::json& answer, std::string_view fallback)
{
    // A set ok wins: an error text beside it is ignored.
    if (is_set(member(answer, "ok")))
        return;
    const nlohmann::json& error = member(answer, "error");
    throw ServiceError(is_set(error) ? error_text(error) : std::string(fallback));
}

}  // namespace

TunnelPorts tunnel_ports_from_answer(std::string_view body)
{
    const nlohmann::json answer = parse_json_object(body);
    require_ok(answer, msg::FETCH_FAILED);

    const nlohmann::json& tunnel = member(answer, "tunnel");
    // An unset tunnel passes this test, so the member() calls below may get a value that is not an
    // object.
    if (is_set(tunnel) && !tunnel.is_object())
        throw ServiceError(std::string(msg::TUNNEL_NOT_OBJECT));
    // Both conversions come before the range test, so a malformed port is
    // reported as such even when the other one is missing.
    const long long port = convert_port(member(tunnel, "port"), "port");
    const long long local_port = convert_port(member(tunnel, "local_port"), "local_port");
    const auto in_range = [](long long p) { return p >= 1 && p <= 65535; };
    // The test runs on long long, before the narrowing to int: 65536 is refused, and 4294967297
    // cannot wrap round to 1 in a 32-bit int.
    if (!in_range(port) || !in_range(local_port))
        throw ServiceError(std::string(msg::INVALID_PORT_INFO));
    return TunnelPorts{static_cast<int>(port), static_cast<int>(local_port)};
}

void check_renewal_answer(std::string_view body)
{
    require_ok(parse_json_object(body), msg::RENEW_FAILED);
}

TunnelPorts fetch_tunnel_info(const std::string& base_url, const std::string& token, const TransportOptions& options)
{
    HttpRequest request;
    // The path brings its own leading slash, hence the stripping. The token sits in the query
    // here, so this URL must stay out of messages.
    request.url = strip_trailing_slashes(base_url) + "/tunnel/status?token=" + percent_encode_token(token);
    request.timeout = STATUS_TIMEOUT_SEC;
    return tunnel_ports_from_answer(perform_http_request(request, options));
}

TunnelPorts fetch_tunnel_info(const std::string& base_url, const std::string& token)
{
    return fetch_tunnel_info(base_url, token, TransportOptions{});
}

void renew_tunnel(const std::string& base_url, const std::string& token, double timeout,
                  const TransportOptions& options)
{
    HttpRequest request;
    request.url = strip_trailing_slashes(base_url) + "/tunnel/renew";
    // Unlike the status request, this one passes the token in the body, and its URL holds no
    // query.
    request.json_body = renewal_body(token);
    request.timeout = timeout;
    check_renewal_answer(perform_http_request(request, options));
}

void renew_tunnel(const std::string& base_url, const std::string& token, double timeout)
{
    renew_tunnel(base_url, token, timeout, TransportOptions{});
}

}  // namespace qm
