#pragma once

// How the data path moves datagrams: through readiness waits (every
// platform's path: epoll on Linux, winsock's on Windows), or through an
// io_uring ring (Linux, where the kernel offers one).

#include "platform/socket_waits.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

enum class DataPathBackend : std::uint8_t { epoll, io_uring };

// The name the figures use: "io_uring", or the system's name for its
// readiness waits ("epoll" on Linux, where the setting takes the same words).
inline std::string_view backend_name(DataPathBackend backend)
{
    return backend == DataPathBackend::io_uring ? "io_uring" : readiness_waits_name();
}

// Why io_uring, asked for, is not the backend: one short line for people
// ("io_uring_setup: Operation not permitted"), and the system's error number
// (0 when io_uring is no option in this build at all: nothing was refused).
struct RingRefusal {
    std::string note;
    int error = 0;
};

}  // namespace qm
