// The rules for the service's answer bodies, end to end: decoding, JSON
// parsing, the checks and the message text. Byte 0 chooses the answer (status,
// renewal, relay lookup); the rest is the body. Every body ends as a result
// or a ServiceError; any other exception escapes and ends the run as a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "service/relay_lookup.hpp"
#include "service/service_api.hpp"
#include "service/service_error.hpp"

using namespace qm;

namespace {

const std::string LOOKUP_HOST = "relay.example";

// A message is shown in a dialog: never empty, always valid UTF-8.
void check_message(const ServiceError& error)
{
    const std::string_view text = error.what();
    FUZZ_CHECK(!text.empty());
    FUZZ_CHECK(qm::fuzz::is_valid_utf8(text));
}

void status_answer(std::string_view body)
{
    try {
        const TunnelPorts ports = tunnel_ports_from_answer(body);
        FUZZ_CHECK(ports.port >= 1 && ports.port <= 65535);
        FUZZ_CHECK(ports.local_port >= 1 && ports.local_port <= 65535);
    }
    catch (const ServiceError& error) {
        check_message(error);
        return;
    }
    // An answer good enough for the status is good enough for a renewal:
    // both need `ok` set.
    check_renewal_answer(body);
}

void renewal_answer(std::string_view body)
{
    try {
        check_renewal_answer(body);
    }
    catch (const ServiceError& error) {
        check_message(error);
    }
}

void lookup_answer(std::string_view body)
{
    try {
        const std::string address = relay_ip_from_answer(body, LOOKUP_HOST);
        // The address is a JSON text of the decoded body.
        FUZZ_CHECK(qm::fuzz::is_valid_utf8(address));
    }
    catch (const ServiceError& error) {
        check_message(error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: status_answer(body); break;
    case 1: renewal_answer(body); break;
    default: lookup_answer(body); break;
    }
    return 0;
}
