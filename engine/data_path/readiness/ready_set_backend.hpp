#pragma once

// The readiness backend whose session sockets are all watched in one
// readiness set (epoll on Linux) and drained in turns: one receive per ready
// session, in turns that give the loop back, stopped while the upstream queue
// has no room.

#include "engine/data_path/readiness/readiness_backend.hpp"
#include "engine/data_path/readiness/readiness_set.hpp"

#include <memory>
#include <vector>

namespace qm {

class ReadySetBackend final : public ReadinessBackend {
public:
    ReadySetBackend(PathParts parts, std::unique_ptr<ReadinessSet> set);

    SessionSocket::Watcher watcher() const override { return SessionSocket::Watcher::readiness_set; }
    // The drain takes the session's datagrams; its reader stands for it.
    Task start_reader(const SessionPtr& session) override;
    bool watch(Session& session, std::error_code& ec) override;
    void unwatch(Session& session) override;
    void close() override;
    SessionWaits session_waits() const override { return SessionWaits::readiness_set; }

private:
    void start_drain();
    void wait_for_ready_sessions();
    void drain_ready_sessions();
    std::size_t drain_session(Session& session);

    std::unique_ptr<ReadinessSet> set_;
    bool drain_started_ = false;
    // The last wake's ready list, drained in order across turns.
    std::vector<SessionPtr> ready_;
    std::size_t next_ready_ = 0;
};

}  // namespace qm
