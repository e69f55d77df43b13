#pragma once

// The readiness backends: the path waits until a socket is readable or
// writable, then receives or sends in batches (recvmmsg/sendmmsg where the
// system has them). The relay reader and the upstream queue are the same for
// both; the session sockets are waited for in one of two ways (SessionWaits):
// all in one readiness set (epoll, on Linux) drained in turns, or each by a
// reader task of its own through the loop.

#include "engine/data_path/path_backend.hpp"
#include "engine/data_path/readiness/readiness_set.hpp"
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

class ReadinessBackend final : public PathBackend {
public:
    // Datagrams taken from a socket in one call: the relay carries every
    // remote's traffic, a session socket only one remote's.
    static constexpr std::size_t RELAY_RECEIVE_BATCH = 64;
    static constexpr std::size_t SESSION_RECEIVE_BATCH = 16;

    // With SessionWaits::readiness_set where the system has no set (or it
    // cannot be made), each socket is waited for on its own.
    ReadinessBackend(PathParts parts, SessionWaits waits);
    ~ReadinessBackend() override;

    DataPathBackend kind() const override { return DataPathBackend::epoll; }
    SessionSocket::Watcher watcher() const override;
    TaskBody relay_reader() override;
    Task start_reader(const SessionPtr& session) override;
    bool watch(Session& session, std::error_code& ec) override;
    void unwatch(Session& session) override;
    void forget(Session&) override {}
    void close() override;

    SessionWaits session_waits() const override
    {
        return set_ ? SessionWaits::readiness_set : SessionWaits::per_socket;
    }
    const UpstreamQueue* upstream_queue() const override { return &upstream_; }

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

    // Upstream (relay_sender.cpp): what a session's socket gave, framed into
    // the queue, which goes to the relay once the loop turn's other work is
    // done, in as few calls as the socket allows.
    void take_from_session(Session& session, std::size_t count);
    void schedule_upstream_flush();
    void flush_upstream();
    // Waits while the upstream queue has no room. False when cancelled or
    // closed.
    asio::awaitable<bool> wait_for_upstream_room();
    void on_upstream_room(std::function<void()> then);

    // The session sockets (session_readers.cpp): a reader task per socket,
    // or the readiness set's drain, one receive per ready session in turns
    // that give the loop back, stopped while the upstream queue has no room.
    TaskBody session_reader(SessionPtr session);
    void start_ready_drain();
    void wait_for_ready_sessions();
    void drain_ready_sessions();
    std::size_t drain_session(Session& session);
    // Never more than the upstream queue has room for.
    std::size_t receive_limit() const;

    PathParts parts_;
    bool closed_ = false;

    // Receive buffers are held by the backend, not by the sessions: a
    // waiting session holds none. The sessions share one batch, emptied
    // into the upstream queue before anything waits.
    ReceiveBatch relay_rx_;
    ReceiveBatch session_rx_;
    // A run of the relay's datagrams for one session, sent together; filled
    // and sent within one call, never across a wait.
    MessageBatch local_tx_;

    UpstreamQueue upstream_;
    bool flush_scheduled_ = false;
    asio::steady_timer upstream_room_;  // never expires: cancelled to wake its waiters
    int room_waiters_ = 0;

    // Set when the session sockets are waited for together.
    std::unique_ptr<ReadinessSet> set_;
    bool drain_started_ = false;
    // The last wake's ready list, drained in order across turns.
    std::vector<SessionPtr> ready_;
    std::size_t next_ready_ = 0;
};

}  // namespace qm
