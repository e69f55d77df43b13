#include "engine/data_path/readiness/readiness_set.hpp"

// No readiness set on this platform: the data path waits on each session
// socket through the loop.

namespace qm {

struct ReadinessSet::Impl {};

bool ReadinessSet::available()
{
    return false;
}

ReadinessSet::ReadinessSet(const asio::any_io_executor&)
{
    throw std::system_error(std::make_error_code(std::errc::function_not_supported));
}

ReadinessSet::~ReadinessSet() = default;

bool ReadinessSet::add(native_socket, void*, std::error_code& ec)
{
    ec = std::make_error_code(std::errc::function_not_supported);
    return false;
}

void ReadinessSet::remove(native_socket) {}

std::size_t ReadinessSet::take_ready(std::span<void*>)
{
    return 0;
}

void ReadinessSet::async_wait(std::function<void(std::error_code)> handler)
{
    handler(std::make_error_code(std::errc::function_not_supported));
}

void ReadinessSet::close() {}

}  // namespace qm
