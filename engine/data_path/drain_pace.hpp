#pragma once

// How a task that drains sockets shares the loop with the others: after a
// receive that took fewer datagrams than it asked for, nothing more is
// waiting and the task waits for the socket; after BATCH_BEFORE_YIELD
// datagrams without such a wait, it gives the loop a turn first. The relay
// reader and the session readers (one per socket, or the readiness set's
// drain) all follow it.

#include <cstddef>

namespace qm {

// A task that always finds data waiting gives the loop back after this many
// datagrams, so that the other tasks are served too.
inline constexpr int BATCH_BEFORE_YIELD = 64;

class DrainPace {
public:
    enum class Next { receive, wait, yield };

    explicit DrainPace(int budget = BATCH_BEFORE_YIELD) : budget_(budget) {}

    // What to do before the next receive. A wait or a yield starts a new
    // batch.
    Next next()
    {
        if (drained_) {
            batch_ = 0;
            return Next::wait;
        }
        if (batch_ >= budget_) {
            batch_ = 0;
            return Next::yield;
        }
        return Next::receive;
    }

    // A receive that asked for `asked` datagrams took `count` (0 when
    // nothing was waiting).
    void took(std::size_t count, std::size_t asked)
    {
        drained_ = count < asked;
        batch_ += static_cast<int>(count);
    }

    // A receive failed with an error of its own (not "nothing waiting"): it
    // counts as one datagram, and the socket is tried again.
    void failed()
    {
        drained_ = false;
        ++batch_;
    }

private:
    int budget_;
    int batch_ = 0;
    bool drained_ = false;
};

}  // namespace qm
