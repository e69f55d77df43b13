#pragma once

namespace qm {

// How the readiness backends wait for the session sockets: all in one
// readiness set (where the platform has one), or each on its own through the
// loop.
enum class SessionWaits { readiness_set, per_socket };

}  // namespace qm
