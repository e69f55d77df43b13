#pragma once

// The io_uring backend's sends to one socket, in order: at most one batch of
// them in the ring at a time, so a send that found the socket full holds back
// the ones behind it until the socket has room.
//
// A batch goes unlinked (each send issued at once) only while the socket is
// known to take all of it: a send without waiting fails only when what the
// socket holds has reached its send buffer's size, and the room below that
// grows on its own (as the system sends what it holds) but shrinks only by
// this queue's sends. So `room` is a bound the queue keeps: the room the
// socket had when last asked, less what went since. A batch that may not
// fit goes as a linked chain, each send issued only once the one before it
// went, so that none passes one the socket refused.

#include <cerrno>
#include <cstdint>
#include <vector>

namespace qm {

// A datagram on its way out: its bytes live in a buffer of one of the ring's
// buffer rings (`bid`) until the send completed.
struct RingSend {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t payload_size = 0;
    std::uint16_t bid = 0;
    bool addressed = false;  // sent to the address given, not as a connected send
    bool completed = false;  // its completion is in...
    int result = 0;          // ...with this result
};
// Every session's queue keeps room for the items it once held, so an item's
// size is part of each session's memory.
static_assert(sizeof(RingSend) <= 24);

struct RingSendQueue {
    std::vector<RingSend> items;
    std::uint32_t head = 0;       // first not sent yet
    std::uint16_t in_flight = 0;  // items from head in the ring
    std::uint16_t completed = 0;  // of those, how many are in
    bool blocked = false;         // waiting until the socket has room
    bool poll_armed = false;      // ...and that wait is in the ring
    std::uint32_t room = 0;       // bytes the socket takes for sure (see above)
    bool empty() const { return head == items.size(); }

    // The most a datagram of `size` bytes takes of its socket's send buffer
    // while it is there (the system's own bookkeeping included).
    static std::uint64_t charge_of(std::uint32_t size) { return 2 * std::uint64_t(size) + 1024; }

    // Takes the completion of the batch's send of buffer `bid`; true once
    // the whole batch is in.
    bool complete(std::uint16_t bid, int result)
    {
        for (std::size_t i = head; i < std::size_t(head) + in_flight; ++i) {
            if (items[i].bid == bid) {
                items[i].result = result;
                items[i].completed = true;
                break;
            }
        }
        return ++completed == in_flight;
    }

    // What the batch's send came to: sent; to go again, in order (the
    // socket was full, which blocks the queue until it has room, or it is
    // to go again for another reason, marked ECANCELED: a segmented send
    // that has to go again plainly); or failed.
    enum class End { sent, again, failed };
    End end_of(const RingSend& item)
    {
        if (item.result >= 0)
            return End::sent;
        if (item.result == -EAGAIN || item.result == -EWOULDBLOCK) {
            blocked = true;
            return End::again;
        }
        return item.result == -ECANCELED ? End::again : End::failed;
    }
};

}  // namespace qm
