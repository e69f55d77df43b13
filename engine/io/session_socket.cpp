/*
 * Forwards each call to whichever of two socket kinds the variant holds, chosen once at
 * construction by the watcher. Most calls go through std::visit with one generic lambda, so both
 * kinds must offer the same members; release and wait differ between the kinds and branch by hand.
 * Errors are handed back as codes through the caller's error_code or the awaited result.
 */
#include "engine/io/session_socket.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace qm {

namespace {

// The indexes follow the variant's order, 0 for the loop's socket and 1 for the plain one;
// swapping the alternatives means swapping them here too.
std::variant<asio::ip::udp::socket, PlainUdpSocket> make_socket(const asio::any_io_executor& executor,
                                                                SessionSocket::Watcher watcher)
{
    if (watcher == SessionSocket::Watcher::loop)
        return std::variant<asio::ip::udp::socket, PlainUdpSocket>(std::in_place_index<0>, executor);
    return std::variant<asio::ip::udp::socket, PlainUdpSocket>(std::in_place_index<1>, executor);
}

}  // namespace

SessionSocket::SessionSocket(const asio::any_io_executor& executor, Watcher watcher)
    : socket_(make_socket(executor, watcher))
{
}

void SessionSocket::open(const asio::ip::udp& protocol, std::error_code& ec)
{
    std::visit([&](auto& s) { s.open(protocol, ec); }, socket_);
}

bool SessionSocket::is_open() const
{
    return std::visit([](const auto& s) { return s.is_open(); }, socket_);
}

native_socket SessionSocket::native_handle()
{
    // std::visit needs one return type from both alternatives, so it is spelled out.
    return std::visit([](auto& s) -> native_socket { return s.native_handle(); }, socket_);
}

void SessionSocket::bind(const asio::ip::udp::endpoint& endpoint, std::error_code& ec)
{
    std::visit([&](auto& s) { s.bind(endpoint, ec); }, socket_);
}

void SessionSocket::connect(const asio::ip::udp::endpoint& endpoint, std::error_code& ec)
{
    std::visit([&](auto& s) { s.connect(endpoint, ec); }, socket_);
}

void SessionSocket::non_blocking(bool on, std::error_code& ec)
{
    std::visit([&](auto& s) { s.non_blocking(on, ec); }, socket_);
}

std::size_t SessionSocket::send(asio::const_buffer buffer, int flags, std::error_code& ec)
{
    return std::visit([&](auto& s) -> std::size_t { return s.send(buffer, flags, ec); }, socket_);
}

std::size_t SessionSocket::send_to(asio::const_buffer buffer, const asio::ip::udp::endpoint& endpoint, int flags,
                                   std::error_code& ec)
{
    return std::visit([&](auto& s) -> std::size_t { return s.send_to(buffer, endpoint, flags, ec); }, socket_);
}

asio::ip::udp::endpoint SessionSocket::local_endpoint(std::error_code& ec) const
{
    return std::visit([&](const auto& s) { return s.local_endpoint(ec); }, socket_);
}

void SessionSocket::close(std::error_code& ec)
{
    std::visit([&](auto& s) { s.close(ec); }, socket_);
}

// A loop socket that is not open, or whose release fails, gives invalid_socket; the error code
// itself is dropped, so callers must test the descriptor.
native_socket SessionSocket::release()
{
    if (auto* plain = std::get_if<PlainUdpSocket>(&socket_))
        return plain->release();
    auto& loop = std::get<asio::ip::udp::socket>(socket_);
    if (!loop.is_open())
        return invalid_socket;
    std::error_code ec;
    const native_socket fd = loop.release(ec);
    return ec ? invalid_socket : fd;
}

// The coroutine keeps using this object across its suspension, so the SessionSocket must outlive
// the wait.
asio::awaitable<std::error_code> SessionSocket::wait(asio::ip::udp::socket::wait_type what)
{
    if (auto* plain = std::get_if<PlainUdpSocket>(&socket_)) {
        const std::error_code ec = co_await plain->wait(what);
        co_return ec;
    }
    auto& loop = std::get<asio::ip::udp::socket>(socket_);
    // as_tuple delivers the error as a value; with use_awaitable alone, a cancelled wait would
    // throw instead of returning its code.
    auto [ec] = co_await loop.async_wait(what, asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
}

}  // namespace qm
