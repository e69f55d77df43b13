#pragma once

// The readiness backend whose session sockets are each waited for by a
// reader task of their own through the loop (every system; the only way
// where there is no readiness set).

#include "engine/data_path/readiness/readiness_backend.hpp"

namespace qm {

class PerSocketBackend final : public ReadinessBackend {
public:
    using ReadinessBackend::ReadinessBackend;

    SessionSocket::Watcher watcher() const override { return SessionSocket::Watcher::loop; }
    Task start_reader(const SessionPtr& session) override;
    // The loop watches the socket while its reader waits on it.
    bool watch(Session&, std::error_code&) override { return true; }
    void unwatch(Session&) override {}
    SessionWaits session_waits() const override { return SessionWaits::per_socket; }

private:
    TaskBody session_reader(SessionPtr session);
};

}  // namespace qm
