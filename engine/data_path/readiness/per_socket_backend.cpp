#include "engine/data_path/readiness/per_socket_backend.hpp"

#include "engine/data_path/drain_pace.hpp"
#include "engine/task/loop_waits.hpp"
#include "platform/socket_error.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace qm {

using asio::ip::udp;

Task PerSocketBackend::start_reader(const SessionPtr& session)
{
    return parts_.spawn(session_reader(session));
}

TaskBody PerSocketBackend::session_reader(SessionPtr session)
{
    auto& socket = *session->socket.loop_socket();
    DrainPace pace;
    for (;;) {
        const DrainPace::Next next = pace.next();
        if (next == DrainPace::Next::wait) {
            // Waited for here rather than through wait_readable(): an idle
            // session then holds one coroutine frame, not two.
            auto [wait_ec] =
                co_await socket.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
            const bool cancelled = co_await cancelled_here();
            if (cancelled || wait_ec == asio::error::operation_aborted || !socket.is_open())
                co_return TaskEnd::normal;
        } else if (next == DrainPace::Next::yield) {
            const bool cancelled = co_await yield_to_loop();
            if (cancelled)
                co_return TaskEnd::normal;
        }
        // However many readers wake while the relay socket is full, the
        // queue stays within its bounds. A wait for room ends like a wait
        // for a datagram.
        if (upstream_full()) {
            const bool room = co_await wait_for_upstream_room();
            if (!room)
                co_return TaskEnd::normal;
        }
        const std::size_t limit = receive_limit();
        std::error_code ec;
        const std::size_t count = session_rx_.receive(socket.native_handle(), ec, limit);
        // Fewer than asked for: nothing more was waiting.
        pace.took(count, limit);
        if (ec) {
            if (would_block(ec))
                continue;
            if (!socket.is_open())
                co_return TaskEnd::normal;
            if (is_refused(ec))
                parts_.counters.local_refused.add();
            pace.failed();
            continue;
        }
        // The batch is shared by all readers: it is emptied into the queue
        // before this reader waits for anything.
        take_from_session(*session, count);
    }
}

}  // namespace qm
