#pragma once

// The waits that the run's tasks make on their loop: a sleep, a socket that
// becomes readable, a turn given to the other tasks. Each reports whether the
// task was cancelled meanwhile, so that the caller decides how it ends.
//
// Every coroutine of the engine keeps awaited results in named locals before
// it tests them: GCC 12 miscompiles some coroutines that co_await inside an if
// condition (the frame traps on its first resume).

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>

namespace qm {

// True when a non-blocking socket call failed only because it would have had
// to wait: the caller waits for the socket and tries again.
inline bool would_block(const std::error_code& ec)
{
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// True when the calling task has been asked to cancel.
inline asio::awaitable<bool> cancelled_here()
{
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Lets the other tasks run. True when the task was cancelled meanwhile.
inline asio::awaitable<bool> yield_to_loop()
{
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::experimental::as_tuple(asio::use_awaitable));
    co_return co_await cancelled_here();
}

// Waits until the socket is readable. False when the wait was abandoned: the
// task was cancelled or the socket closed.
inline asio::awaitable<bool> wait_readable(asio::ip::udp::socket& socket)
{
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read,
                                           asio::experimental::as_tuple(asio::use_awaitable));
    const bool cancelled = co_await cancelled_here();
    co_return socket.is_open() && ec != asio::error::operation_aborted && !cancelled;
}

// Sleeps; false when the task was cancelled, also when the cancellation came
// before the sleep began or after its timer had fired. An interval too long
// for the clock (infinity) sleeps until cancelled.
inline asio::awaitable<bool> sleep_for(double seconds)
{
    const bool cancelled_before = co_await cancelled_here();
    if (cancelled_before)
        co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (seconds < 1e9)
        timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
            std::chrono::duration<double>(seconds)));
    else
        timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const bool cancelled = co_await cancelled_here();
    co_return !ec && !cancelled;
}

}  // namespace qm
