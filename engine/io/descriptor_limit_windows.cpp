#include "engine/io/descriptor_limit.hpp"

// Sockets are handles here, with no per-process limit to lift or to keep
// to: the session cap alone bounds a tunnel.

namespace qm {

std::uint64_t raise_descriptor_limit() noexcept
{
    return UINT64_MAX;
}

std::size_t soft_descriptor_limit() noexcept
{
    return 0;
}

}  // namespace qm
