#pragma once

// The readiness backends: the path waits until a socket is readable or
// writable, then receives or sends in batches (recvmmsg/sendmmsg where the
// system has them). The relay reader and the upstream queue are the same for
// both; the session sockets are waited for in one of two ways (SessionWaits):
// all in one readiness set (epoll, on Linux) drained in turns
// (ready_set_backend.hpp), or each by a reader task of its own through the
// loop (per_socket_backend.hpp).

#include "engine/data_path/path_backend.hpp"
#include "engine/data_path/session_waits.hpp"
#include "engine/data_path/upstream_queue.hpp"
#include "engine/io/message_batch.hpp"
#include "engine/io/receive_batch.hpp"

#include <asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {

// What both readiness backends share: the relay reader (relay to sessions)
// and the upstream queue (sessions to relay). How the session sockets are
// waited for is each one's own.
class ReadinessBackend : public PathBackend {
public:
    // Datagrams taken from a socket in one call: the relay carries every
    // remote's traffic, a session socket only one remote's.
    static constexpr std::size_t RELAY_RECEIVE_BATCH = 64;
    static constexpr std::size_t SESSION_RECEIVE_BATCH = 16;

    explicit ReadinessBackend(PathParts parts);
    ~ReadinessBackend() override;

    DataPathBackend kind() const override { return DataPathBackend::epoll; }
    TaskBody relay_reader() override;
    void forget(Session&) override {}
    void close() override;
    void move_relay(const asio::ip::udp::endpoint& relay) override;
    const UpstreamQueue* upstream_queue() const override { return &upstream_; }
    // The relay socket's segmented sends and coalesced receives, where the
    // kernel takes them and `wanted`; the figures say what it refused.
    void set_up_offload(bool wanted);

protected:
    // What a session's socket gave (`count` datagrams in session_rx_),
    // checked, framed and queued for the relay.
    void take_from_session(Session& session, std::size_t count);
    // Receives take never more than the upstream queue has room for.
    std::size_t receive_limit() const;
    bool upstream_full() const { return upstream_.room() == 0; }
    // Waits while the upstream queue has no room. False when cancelled or
    // closed.
    asio::awaitable<bool> wait_for_upstream_room();
    // Calls `then` once a flush may have made room.
    void on_upstream_room(std::function<void()> then);

    PathParts parts_;
    bool closed_ = false;
    // Receive buffers are held by the backend, not by the sessions: a
    // waiting session holds none. The sessions share one batch, emptied
    // into the upstream queue before anything waits.
    ReceiveBatch session_rx_;

private:
    // Datagrams of one relay batch, in a row, for one session.
    struct LocalRun {
        SessionPtr session;
        std::array<std::string_view, RELAY_RECEIVE_BATCH> payloads;
        std::size_t size = 0;
    };
    enum class BatchEnd { done, stopped, cancelled };

    // Downstream (relay_reader.cpp): a relay batch handed to its sessions in
    // order, a run for one session in one call. False when the task was
    // cancelled during a send.
    asio::awaitable<BatchEnd> forward_relay_batch(std::size_t count, LocalRun& run);
    asio::awaitable<bool> send_run_to_local(LocalRun& run);
    asio::awaitable<bool> send_one_to_local(SessionPtr session, std::string_view payload);

    // Upstream (relay_sender.cpp): the queue goes to the relay once the loop
    // turn's other work is done, in as few calls as the socket allows.
    void schedule_upstream_flush();
    void flush_upstream();

    ReceiveBatch relay_rx_;
    // A run of the relay's datagrams for one session, sent together; filled
    // and sent within one call, never across a wait.
    MessageBatch local_tx_;

    UpstreamQueue upstream_;
    bool flush_scheduled_ = false;
    asio::steady_timer upstream_room_;  // never expires: cancelled to wake its waiters
    int room_waiters_ = 0;
};

// The readiness backend for `waits`: with SessionWaits::readiness_set where
// the system has no set (or it cannot be made), each socket is waited for on
// its own. `udp_offload`: see set_up_offload().
std::unique_ptr<PathBackend> make_readiness_backend(PathParts parts, SessionWaits waits, bool udp_offload);

}  // namespace qm
