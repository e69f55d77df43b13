#pragma once

// Session sockets watched together: each is registered once when its session
// opens and removed when it closes, and the loop waits on the set as one
// descriptor. A wake takes the list of sockets with datagrams waiting, with no
// call per socket to watch it again. Level-triggered: a socket that still has
// datagrams after a drain stays in the list, so a drain may stop at any point
// (its turn used up, no room upstream) and lose nothing.
//
// One file per platform: readiness_set_epoll.cpp (Linux) and
// readiness_set_portable.cpp (elsewhere: none, and the data path waits on each
// socket through the loop instead).

#include "platform/socket_headers.hpp"

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

namespace qm {

class ReadinessSet {
public:
    // Whether this platform has one.
    static bool available();

    // Throws std::system_error when the set cannot be made.
    explicit ReadinessSet(const asio::any_io_executor& executor);
    ~ReadinessSet();
    ReadinessSet(const ReadinessSet&) = delete;
    ReadinessSet& operator=(const ReadinessSet&) = delete;

    // Watches a socket for datagrams; `key` comes back in take_ready().
    bool add(native_socket fd, void* key, std::error_code& ec);
    // Stops watching it; done before the socket is closed.
    void remove(native_socket fd);

    // The keys of the sockets with datagrams (or an error) waiting, at most
    // out.size() of them. Never waits.
    std::size_t take_ready(std::span<void*> out);

    // Calls `handler` on the loop once the set may have sockets ready, with
    // an error when the wait was abandoned (the set closed). One wait at a
    // time. The wait looks at the state, not only at changes: started while
    // a socket is ready (a drain left datagrams behind, or one came since
    // the last take_ready()), it ends at once.
    void async_wait(std::function<void(std::error_code)> handler);

    // Abandons the wait and lets the set go.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm
