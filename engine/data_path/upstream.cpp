#include "engine/data_path/upstream.hpp"

#include "engine/run/warning_texts.hpp"
#include "engine/task/clock.hpp"

namespace qm {

UpstreamRules::UpstreamRules(const UpstreamPrefixes& prefixes, const bool& use_v2, SessionTable& table,
                             const LocalTarget& local, TrafficCounters& counters, const StatusSink& push,
                             std::size_t token_bytes)
    : prefixes_(prefixes),
      use_v2_(use_v2),
      table_(table),
      local_(local),
      counters_(counters),
      push_(push),
      token_bytes_(token_bytes)
{
}

std::optional<UpstreamHeader> UpstreamRules::accept(Session& session, const sockaddr* source, std::string_view payload,
                                                    double now)
{
    if (!local_.is_from(source)) {
        counters_.dropped_foreign.add();
        return std::nullopt;
    }
    if (payload.empty())
        return std::nullopt;  // no activity, nothing to send
    // A session's socket is received from only while the session is in the
    // table (closing it ends its watch first), so touching it is touching
    // the remote's.
    table_.touch(session, now);
    auto header = upstream_header(prefixes_, use_v2_, session.remote);
    if (!header) {
        // The framing rules drop only for the token's length; the relay
        // uses the addressed framing for the rest of the run, so this holds
        // until the run ends.
        counters_.dropped_long_token.add();
        if (!long_token_said_ && push_) {
            long_token_said_ = true;
            push_(WarningEvent{Trouble::long_token, true, engine_text::token_too_long(token_bytes_, MAX_V2_TOKEN),
                               local_hms()});
        }
        return std::nullopt;
    }
    if (header->size() + payload.size() > MAX_DATAGRAM) {
        // The relay's socket would refuse it: a send failure, found before
        // anything is copied.
        counters_.dropped_send_failed.add();
        return std::nullopt;
    }
    session.traffic.to_relay_datagrams += 1;
    session.traffic.to_relay_bytes += payload.size();
    session.traffic_changed = true;
    return header;
}

void UpstreamRules::sent(std::size_t datagrams, std::size_t payload_bytes) const
{
    counters_.to_relay_datagrams.add(datagrams);
    counters_.to_relay_bytes.add(payload_bytes);
}

void UpstreamRules::failed(std::size_t datagrams) const
{
    counters_.dropped_send_failed.add(datagrams);
}

}  // namespace qm
