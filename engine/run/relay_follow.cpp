#include "engine/run/relay_follow.hpp"

#include "engine/formats/datagram_formats.hpp"
#include "engine/run/engine_texts.hpp"
#include "engine/run/tunnel_run.hpp"
#include "engine/task/background_call.hpp"
#include "engine/task/loop_waits.hpp"
#include "service/transport_options.hpp"
#include "text/text.hpp"

#include <asio/ip/address_v4.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace qm {

namespace {

// How often the loop looks whether a lookup has returned.
constexpr double LOOKUP_POLL_SEC = 0.05;

// What a lookup of the relay gave: an answer, or why there is none.
struct LookupOutcome {
    std::optional<RelayAnswer> answer;
    std::string error;
};

LookupOutcome look_up(const Endpoints& endpoints, const std::shared_ptr<StopFlag>& stop)
{
    TransportOptions options;
    // A stop ends the request rather than leave it to its time-out.
    options.should_abort = [stop] { return stop && stop->is_set(); };
    LookupOutcome outcome;
    try {
        outcome.answer = look_up_relay(endpoints.doh_url, endpoints.service_host, RELAY_LOOKUP_TIMEOUT_SEC, options);
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

}  // namespace

double relay_lookup_period(std::optional<double> ttl, double shortest, double longest)
{
    const double seconds = ttl && std::isfinite(*ttl) ? *ttl : RELAY_LOOKUP_DEFAULT_SEC;
    return std::clamp(seconds, shortest, std::max(shortest, longest));
}

TaskBody follow_relay(std::shared_ptr<DataPath> path, RelayFollowSetup setup)
{
    double wait = relay_lookup_period(setup.ttl, setup.shortest, setup.longest);
    for (;;) {
        const bool slept = co_await sleep_for(wait);
        if (!slept || (setup.stop && setup.stop->is_set()))
            co_return TaskEnd::cancelled;

        // On a thread of its own: the request blocks. The thread holds only
        // the call's slot, so a lookup that outlives its run touches nothing
        // of it.
        LookupOutcome outcome;
        BackgroundCall<LookupOutcome> call;
        try {
            call.start([endpoints = setup.endpoints, stop = setup.stop] { return look_up(endpoints, stop); });
        } catch (const std::exception& e) {
            outcome.error = e.what();  // no thread to be had: tried again later
        }
        while (call.running()) {
            const bool waited = co_await sleep_for(LOOKUP_POLL_SEC);
            if (!waited)
                co_return TaskEnd::cancelled;
        }
        if (auto done = call.take())
            outcome = std::move(*done);
        if (setup.stop && setup.stop->is_set())
            co_return TaskEnd::cancelled;

        // Only an IPv4 address can be the relay's; anything else keeps the
        // one the tunnel has.
        const std::optional<Ip4Bytes> ip = outcome.answer ? _pack_ip4(outcome.answer->address) : std::nullopt;
        if (outcome.answer && !ip)
            outcome.error = engine_text::relay_not_ipv4(decode_utf8_lossy(outcome.answer->address));
        if (!ip) {
            path->relay_lookup_failed(outcome.error);
            wait = setup.shortest;
            continue;
        }
        wait = relay_lookup_period(outcome.answer->ttl, setup.shortest, setup.longest);
        const asio::ip::udp::endpoint old_relay = path->relay_address();
        const asio::ip::udp::endpoint new_relay(asio::ip::address_v4(*ip), old_relay.port());
        // Moved first, so that a warning that the move ends is said once.
        if (new_relay != old_relay)
            path->move_relay(new_relay);
        path->relay_lookup_answered();
        if (new_relay != old_relay && setup.push)
            setup.push(RelayMovedEvent{old_relay.address().to_string(), new_relay.address().to_string()});
    }
}

}  // namespace qm
