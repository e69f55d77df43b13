#pragma once

// The io_uring pieces the data path's ring backend stands on (Linux only):
// the ring itself, made for one thread (single issuer, completion work run
// only when that thread asks), with an eventfd the loop can wait on; and
// buffer rings the kernel picks receive buffers from.

#include "engine/data_path/data_path_backend.hpp"

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qm {

class UringRing {
public:
    // Null, with one short line why in `note`, when the ring cannot be set
    // up here (no io_uring, refused by the system, or a feature missing).
    static std::unique_ptr<UringRing> create(unsigned entries, RingRefusal& note);
    ~UringRing();
    UringRing(const UringRing&) = delete;
    UringRing& operator=(const UringRing&) = delete;

    io_uring* get() { return &ring_; }
    // Lets the calling thread submit; the first call decides which thread
    // that is. False when the ring refused.
    bool enable();
    bool enabled() const { return enabled_; }
    // Signalled when completions wait to be collected.
    int event_fd() const { return event_fd_; }

private:
    UringRing() = default;
    io_uring ring_{};
    bool set_up_ = false;
    bool enabled_ = false;
    int event_fd_ = -1;
};

// Buffers the kernel picks for multishot receives: `count` of them (a power
// of two), each `size` bytes behind `headroom` bytes the kernel never
// writes, so that a frame header can be put in front of what was received.
class BufferRing {
public:
    static std::unique_ptr<BufferRing> create(UringRing& ring, std::uint16_t group, unsigned count, std::size_t size,
                                              std::size_t headroom, RingRefusal& note);
    ~BufferRing();
    BufferRing(const BufferRing&) = delete;
    BufferRing& operator=(const BufferRing&) = delete;

    std::uint16_t group() const { return group_; }
    std::size_t size() const { return size_; }
    std::size_t headroom() const { return headroom_; }
    unsigned count() const { return count_; }
    // The buffer's start, headroom included.
    char* base(std::uint16_t bid) const { return memory_ + std::size_t(bid) * stride_; }
    // What the kernel wrote: headroom bytes on.
    char* data(std::uint16_t bid) const { return base(bid) + headroom_; }
    // Handed back to the kernel.
    void give_back(std::uint16_t bid);
    // A completion handed the buffer over.
    void took() { ++held_; }
    // Leaves the memory mapped (the kernel may still write to it).
    void abandon();
    // Buffers not handed back yet.
    unsigned held() const { return held_; }

private:
    BufferRing() = default;
    UringRing* ring_ = nullptr;
    io_uring_buf_ring* br_ = nullptr;
    std::size_t ring_bytes_ = 0;
    char* memory_ = nullptr;
    std::size_t memory_bytes_ = 0;
    std::size_t stride_ = 0;
    std::size_t size_ = 0;
    std::size_t headroom_ = 0;
    unsigned count_ = 0;
    unsigned held_ = 0;
    std::uint16_t group_ = 0;
};

}  // namespace qm
