#include "engine/data_path/readiness/readiness_backend.hpp"

#include "engine/data_path/relay_offload.hpp"
#include "engine/task/loop_waits.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

// Upstream on the readiness backends: what the local service answered on a
// session's socket is checked, framed and queued; the queue goes to the relay
// once the loop turn's other work is done. Its pair is relay_reader.cpp.

namespace qm {

using asio::ip::udp;

std::size_t ReadinessBackend::receive_limit() const
{
    return std::min(session_rx_.capacity(), upstream_.room());
}

void ReadinessBackend::take_from_session(Session& session, std::size_t count)
{
    const double now = parts_.now();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view payload = session_rx_.datagram(i);
        const auto header = parts_.upstream.accept(session, session_rx_.source(i), payload, now);
        if (!header)
            continue;
        const bool queued = upstream_.push(*header, payload);
        if (!queued)
            parts_.upstream.failed();
    }
    if (!upstream_.empty())
        schedule_upstream_flush();
}

void ReadinessBackend::schedule_upstream_flush()
{
    if (flush_scheduled_)
        return;
    flush_scheduled_ = true;
    // Posted behind the handlers already queued, the readers woken in this
    // turn among them: their datagrams go out in the same call.
    asio::post(parts_.executor, [this, keep = parts_.keep()] { flush_upstream(); });
}

void ReadinessBackend::flush_upstream()
{
    flush_scheduled_ = false;
    if (closed_)
        return;
    const UpstreamQueue::Sent sent = upstream_.send(parts_.relay_sock.native_handle());
    parts_.upstream.sent(sent.datagrams, sent.payload_bytes);
    parts_.upstream.failed(sent.failed);
    if (sent.segmentation_refused != 0)
        parts_.counters.record_udp_offload(
            sends_refused(parts_.counters.udp_offload().value_or(UdpOffloadFigures{}), sent.segmentation_refused));
    if (sent.would_block) {
        flush_scheduled_ = true;
        parts_.relay_sock.async_wait(udp::socket::wait_write, [this, keep = parts_.keep()](const std::error_code& ec) {
            flush_scheduled_ = false;
            if (ec || closed_) {
                upstream_.clear();
                upstream_room_.cancel();
                return;
            }
            flush_upstream();
        });
        return;
    }
    // Whoever waits for room is woken, each time: a wait may have begun
    // after the last flush that made room.
    if (room_waiters_ > 0)
        upstream_room_.cancel();
}

asio::awaitable<bool> ReadinessBackend::wait_for_upstream_room()
{
    while (upstream_.room() == 0 && !closed_) {
        // The timer never expires: a flush that made room cancels the wait.
        ++room_waiters_;
        co_await upstream_room_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        --room_waiters_;
        const bool cancelled = co_await cancelled_here();
        if (cancelled)
            co_return false;
    }
    co_return !closed_;
}

void ReadinessBackend::on_upstream_room(std::function<void()> then)
{
    ++room_waiters_;
    upstream_room_.async_wait([this, keep = parts_.keep(), then = std::move(then)](const std::error_code&) {
        --room_waiters_;
        then();
    });
}

}  // namespace qm
