#include "engine/data_path/drain_pace.hpp"
#include "engine/data_path/readiness/readiness_backend.hpp"
#include "engine/data_path/readiness/send_waiting.hpp"
#include "engine/task/loop_waits.hpp"
#include "platform/socket_error.hpp"

#include <string>
#include <utility>

// Downstream on the readiness backends: the relay reader takes batches from
// the relay socket, has each datagram checked and classified, and hands the
// payloads to their sessions' sockets, a run for one session in one call. Its
// pair is relay_sender.cpp.

namespace qm {

TaskBody ReadinessBackend::relay_reader()
{
    DrainPace pace;
    LocalRun run;
    auto& relay = parts_.relay_sock;
    for (;;) {
        if (parts_.stop_requested())
            co_return TaskEnd::cancelled;
        const DrainPace::Next next = pace.next();
        if (next == DrainPace::Next::wait) {
            const bool readable = co_await wait_readable(relay);
            if (!readable)
                co_return TaskEnd::normal;
        } else if (next == DrainPace::Next::yield) {
            const bool cancelled = co_await yield_to_loop();
            if (cancelled)
                co_return TaskEnd::normal;
        }
        std::error_code ec;
        const std::size_t count = relay_rx_.receive(relay.native_handle(), ec);
        pace.took(count, relay_rx_.capacity());
        parts_.counters.dropped_malformed.add(relay_rx_.truncated());
        if (ec) {
            if (would_block(ec))
                continue;
            if (!relay.is_open())
                co_return TaskEnd::normal;
            if (is_refused(ec))
                parts_.relay_watch.take();
            pace.failed();
            continue;
        }
        const BatchEnd end = co_await forward_relay_batch(count, run);
        if (end != BatchEnd::done)
            co_return TaskEnd::cancelled;
    }
}

// The batch belongs to the relay reader alone, so it may wait between its
// datagrams. They are handled in order; those in a row for one session go out
// in one call. The flag is looked at before each one after the first, as it
// would be before each receive of a single datagram: the first is the one the
// receive gave (checked just before it, or having ended the wait).
asio::awaitable<ReadinessBackend::BatchEnd> ReadinessBackend::forward_relay_batch(std::size_t count, LocalRun& run)
{
    const double now = parts_.now();
    bool stopped = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && parts_.stop_requested()) {
            stopped = true;
            break;
        }
        const std::optional<Downstream> d = parts_.downstream.accept(relay_rx_.source(i), relay_rx_.datagram(i));
        if (!d)
            continue;
        const Remote& remote = d->kind == Downstream::Kind::v2 ? d->remote : pseudo_remote;
        // A run ends where its room does: split coalesced receives may hold
        // more datagrams for one session than a batch has messages.
        if (run.size > 0 && run.session->remote == remote && run.size < run.payloads.size()) {
            parts_.table.touch(*run.session, now);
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
        SessionPtr session = parts_.downstream.session_for(*d, now);
        if (!session)
            continue;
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

// A payload that goes with a header in front is put together with it first:
// this send is the rare one, taken when a run could not go at once.
asio::awaitable<bool> ReadinessBackend::send_one_to_local(SessionPtr session, std::string_view payload)
{
    using LocalSend = DownstreamRules::LocalSend;
    auto& rules = parts_.downstream;
    auto& socket = session->socket;
    const ProxyHeader header = rules.header_for(*session);
    std::string joined;
    if (header.size > 0) {
        joined.reserve(header.size + payload.size());
        joined.append(header.view()).append(payload);
    }
    const std::string_view datagram = header.size > 0 ? std::string_view(joined) : payload;
    for (LocalSend how = rules.first_send(*session); how != LocalSend::give_up;) {
        std::error_code error;
        SendResult result;
        if (how == LocalSend::connected) {
            result = co_await send_waiting(
                socket, asio::buffer(datagram),
                [&socket](const auto& b, std::error_code& ec) { socket.send(b, 0, ec); }, error);
        } else {
            const auto endpoint = rules.local().endpoint();
            result = co_await send_waiting(
                socket, asio::buffer(datagram),
                [&socket, endpoint](const auto& b, std::error_code& ec) { socket.send_to(b, endpoint, 0, ec); }, error);
        }
        if (result == SendResult::cancelled)
            co_return false;
        if (!error) {
            rules.delivered(*session, payload.size());
            co_return true;
        }
        how = rules.after_failure(*session, how, error);
    }
    rules.give_up(std::move(session), payload);
    co_return true;
}

asio::awaitable<bool> ReadinessBackend::send_run_to_local(LocalRun& run)
{
    SessionPtr session = std::move(run.session);
    const std::size_t size = std::exchange(run.size, 0);
    std::size_t done = 0;
    if (session->connected) {
        // Every message of the run has the session's one header in front of
        // its payload, each from where it lies.
        const ProxyHeader header = parts_.downstream.header_for(*session);
        while (done < size) {
            const std::size_t n = size - done;
            for (std::size_t i = 0; i < n; ++i) {
                const std::string_view p = run.payloads[done + i];
                if (header.size > 0)
                    local_tx_.set_with_head(i, header.bytes.data(), header.size, p.data(), p.size());
                else
                    local_tx_.set(i, const_cast<char*>(p.data()), p.size());
            }
            std::error_code ec;
            const std::size_t sent = local_tx_.send(session->socket.native_handle(), n, ec);
            if (sent == 0)
                break;  // the next datagram could not go at once: the careful path takes the rest
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < sent; ++i)
                bytes += run.payloads[done + i].size();
            parts_.downstream.delivered(*session, sent, bytes);
            done += sent;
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
