#include "engine/task/clock.hpp"
#include "engine/data_path/data_path_parts.hpp"
#include "engine/data_path/drain_pace.hpp"
#include "engine/task/loop_waits.hpp"
#include "platform/socket_error.hpp"

#include <utility>

// Downstream: from the relay to the sessions. The relay reader takes batches
// from the relay socket, checks and classifies each datagram, and hands the
// payloads to their sessions' sockets, a run for one session in one call.
// Its pair is upstream.cpp.

namespace qm {

using asio::ip::udp;
using asio::experimental::as_tuple;
using asio::use_awaitable;
using namespace data_path_parts;

TaskBody DataPath::relay_to_local_loop()
{
    DrainPace pace;
    LocalRun run;
    for (;;) {
        if (stop_requested())
            co_return TaskEnd::cancelled;
        const DrainPace::Next next = pace.next();
        if (next == DrainPace::Next::wait) {
            const bool readable = co_await wait_readable(relay_sock_);
            if (!readable)
                co_return TaskEnd::normal;
        } else if (next == DrainPace::Next::yield) {
            const bool cancelled = co_await yield_to_loop();
            if (cancelled)
                co_return TaskEnd::normal;
        }
        std::error_code ec;
        const std::size_t count = relay_rx_.receive(relay_sock_.native_handle(), ec);
        pace.took(count, relay_rx_.capacity());
        counters_.dropped_malformed.add(relay_rx_.truncated());
        if (ec) {
            if (would_block(ec))
                continue;
            if (!relay_sock_.is_open())
                co_return TaskEnd::normal;
            pace.failed();
            continue;
        }
        const BatchEnd end = co_await forward_relay_batch(count, run);
        if (end != BatchEnd::done)
            co_return TaskEnd::cancelled;
    }
}

std::optional<Downstream> DataPath::accept_from_relay(std::size_t i)
{
    if (relay_rx_.source_address(i) != relay_ip_) {
        counters_.dropped_foreign.add();
        return std::nullopt;
    }
    const Downstream d = classify_downstream(relay_rx_.datagram(i));
    if (d.switches_to_v2)
        use_v2_ = true;
    if (d.kind == Downstream::Kind::dropped) {
        counters_.dropped_malformed.add();
        return std::nullopt;
    }
    return d;
}

// The batch belongs to the relay reader alone, so it may wait between its
// datagrams. They are handled in order; those in a row for one session go out
// in one call. The flag is looked at before each one after the first, as it
// would be before each receive of a single datagram: the first is the one the
// receive gave (checked just before it, or having ended the wait).
asio::awaitable<DataPath::BatchEnd> DataPath::forward_relay_batch(std::size_t count, LocalRun& run)
{
    const double now = config_.now();
    bool stopped = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && stop_requested()) {
            stopped = true;
            break;
        }
        const std::optional<Downstream> d = accept_from_relay(i);
        if (!d)
            continue;
        const Remote& remote = d->kind == Downstream::Kind::v2 ? d->remote : pseudo_remote;
        // A run ends where its room does: split coalesced receives may hold
        // more datagrams for one session than a batch has messages.
        if (run.size > 0 && run.session->remote == remote && run.size < run.payloads.size()) {
            touch(*run.session, now);
            run.payloads[run.size++] = d->payload;
            continue;
        }
        // The run so far goes out first: opening this remote's session may
        // evict the run's.
        if (run.size > 0) {
            const bool sent = co_await send_run_to_local(run);
            if (!sent)
                co_return BatchEnd::cancelled;
        }
        std::error_code session_ec;
        SessionPtr session = session_for(remote, now, session_ec);
        if (!session) {
            counters_.dropped_no_session.add();  // e.g. out of descriptors
            continue;
        }
        run.session = std::move(session);
        run.payloads[run.size++] = d->payload;
    }
    if (run.size > 0) {
        const bool sent = co_await send_run_to_local(run);
        if (!sent)
            co_return BatchEnd::cancelled;
    }
    co_return stopped ? BatchEnd::stopped : BatchEnd::done;
}

asio::awaitable<bool> DataPath::send_one_to_local(SessionPtr session, std::string_view payload)
{
    auto& socket = session->socket;
    std::error_code error = asio::error::not_connected;
    if (session->connected) {
        const auto result = co_await send_waiting(
            socket, asio::buffer(payload), [&socket](const auto& b, std::error_code& ec) { socket.send(b, 0, ec); },
            error);
        if (result == SendResult::cancelled)
            co_return false;
        if (is_refused(error))
            counters_.local_refused.add();
    }
    if (error && local_endpoint_ && socket.is_open()) {
        // The connected send failed (the service refused an earlier
        // datagram), or the socket is not connected: once more with the
        // address spelled out.
        const auto endpoint = *local_endpoint_;
        const auto result = co_await send_waiting(
            socket, asio::buffer(payload),
            [&socket, endpoint](const auto& b, std::error_code& ec) { socket.send_to(b, endpoint, 0, ec); }, error);
        if (result == SendResult::cancelled)
            co_return false;
    }
    if (!error) {
        counters_.to_local_datagrams.add();
        counters_.to_local_bytes.add(payload.size());
    } else if (!hold_for_local(std::move(session), payload)) {
        counters_.dropped_send_failed.add();
    }
    co_return true;
}

asio::awaitable<bool> DataPath::send_run_to_local(LocalRun& run)
{
    SessionPtr session = std::move(run.session);
    const std::size_t size = std::exchange(run.size, 0);
    std::size_t done = 0;
    if (session->connected) {
        while (done < size) {
            const std::size_t n = size - done;
            for (std::size_t i = 0; i < n; ++i) {
                const std::string_view p = run.payloads[done + i];
                local_tx_.set(i, const_cast<char*>(p.data()), p.size());
            }
            std::error_code ec;
            const std::size_t sent = local_tx_.send(session->socket.native_handle(), n, ec);
            if (sent == 0)
                break;  // the next datagram could not go at once: the careful path takes the rest
            for (std::size_t i = 0; i < sent; ++i)
                counters_.to_local_bytes.add(run.payloads[done + i].size());
            counters_.to_local_datagrams.add(static_cast<std::uint64_t>(sent));
            done += static_cast<std::size_t>(sent);
        }
    }
    for (; done < size; ++done) {
        const bool sent = co_await send_one_to_local(session, run.payloads[done]);
        if (!sent)
            co_return false;
    }
    co_return true;
}

}  // namespace qm
