#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/service_error.hpp"

namespace qm {

// What the lookup answered: the relay's address, and how many seconds the
// answer may be kept (the record's `TTL`; nothing when it has no number).
struct RelayAnswer {
    std::string address;
    std::optional<double> ttl;
    bool operator==(const RelayAnswer&) const = default;
};

// The first IPv4 address (an A record's text, unchanged) that the JSON
// DNS-over-HTTPS endpoint `doh_resolve_url` gives for `hostname`. An absent
// host name counts as empty. Each single wait of the request is bounded by
// `timeout` seconds. Throws ServiceError.
std::string resolve_ipv4_via_8_8_8_8(const std::string& doh_resolve_url, std::optional<std::string> hostname,
                                     double timeout = 3.0);

// The lookup answer's rules, as a pure function over the body bytes: a JSON
// object whose `Answer`, when set, is an array of record objects; the `data`
// text of the first A record that has one is the address. `host` is the
// normalised name that was asked for, named in the message when no address
// comes back. Throws ServiceError.
std::string relay_ip_from_answer(std::string_view body, const std::string& host);

// The same rules, with the TTL of the record whose address is given: a
// number of at least 0 there, nothing otherwise.
RelayAnswer relay_answer_from(std::string_view body, const std::string& host);

}  // namespace qm
