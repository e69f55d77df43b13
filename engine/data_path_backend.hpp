#pragma once

// How the data path moves datagrams: through epoll-style readiness waits
// (every platform's path), or through an io_uring ring (Linux, where the
// kernel offers one).

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

enum class DataPathBackend : std::uint8_t { epoll, io_uring };

// "epoll" or "io_uring": the names the setting and the figures use.
constexpr std::string_view backend_name(DataPathBackend backend)
{
    return backend == DataPathBackend::io_uring ? "io_uring" : "epoll";
}

// Why io_uring, asked for, is not the backend: one short line for people
// ("io_uring_setup: Operation not permitted"), and the system's error number
// (0 when io_uring is no option in this build at all: nothing was refused).
struct RingRefusal {
    std::string note;
    int error = 0;
};

}  // namespace qm
