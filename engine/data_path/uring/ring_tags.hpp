#pragma once

// What an io_uring completion belongs to, packed into its user data: 4 bits
// of kind, 16 of buffer, 20 of the session's generation, 24 of its slot. A
// completion for a session counts only while the slot still holds that
// generation: a slot given to a newcomer never takes an old session's late
// completion.

#include <cstdint>

namespace qm::ring_tags {

enum class Op : std::uint64_t {
    relay_recv = 1,
    relay_send,
    relay_poll,
    session_recv,
    session_send,
    session_poll,
    cancel
};

inline constexpr std::uint32_t GEN_MASK = (1u << 20) - 1;

inline std::uint64_t tag(Op op, std::uint32_t slot = 0, std::uint32_t gen = 0, std::uint16_t bid = 0)
{
    return std::uint64_t(op) << 60 | std::uint64_t(bid) << 44 | std::uint64_t(gen & GEN_MASK) << 24 | (slot & 0xFFFFFF);
}
inline Op op_of(std::uint64_t t)
{
    return Op(t >> 60);
}
inline std::uint16_t bid_of(std::uint64_t t)
{
    return std::uint16_t(t >> 44);
}
inline std::uint32_t gen_of(std::uint64_t t)
{
    return std::uint32_t(t >> 24) & GEN_MASK;
}
inline std::uint32_t slot_of(std::uint64_t t)
{
    return std::uint32_t(t & 0xFFFFFF);
}

}  // namespace qm::ring_tags
