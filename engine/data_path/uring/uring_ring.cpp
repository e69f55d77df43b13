#include "engine/data_path/uring/uring_ring.hpp"

#include "engine/run/engine_texts.hpp"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace qm {

namespace {

RingRefusal failed(const char* what, int error)
{
    return {engine_text::call_failed(what, std::strerror(error)), error};
}

}  // namespace

std::unique_ptr<UringRing> UringRing::create(unsigned entries, RingRefusal& note)
{
    std::unique_ptr<UringRing> ring(new UringRing);
    io_uring_params params{};
    // Made disabled: the thread that enables it (the loop's) is the one
    // that may submit, not the one that made it. Completion work is not
    // deferred (DEFER_TASKRUN): with it, the eventfd was measured to wake
    // the loop some 30 ms late on this kernel, the signal being put off.
    // Cooperative: completion work waits for the thread's next entry
    // rather than interrupting it, and a flag says when some is waiting.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_CQSIZE | IORING_SETUP_R_DISABLED |
                   IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    params.cq_entries = entries * 4;
    const int rc = io_uring_queue_init_params(entries, &ring->ring_, &params);
    if (rc < 0) {
        note = failed("io_uring_setup", -rc);
        return nullptr;
    }
    ring->set_up_ = true;
    if (!(params.features & IORING_FEAT_NODROP)) {
        note = {std::string(engine_text::IO_URING_DROPS_COMPLETIONS), EOPNOTSUPP};
        return nullptr;
    }
    io_uring_probe* probe = io_uring_get_probe_ring(&ring->ring_);
    const bool ops = probe && io_uring_opcode_supported(probe, IORING_OP_RECVMSG) &&
                     io_uring_opcode_supported(probe, IORING_OP_SEND) &&
                     io_uring_opcode_supported(probe, IORING_OP_POLL_ADD) &&
                     io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL);
    if (probe)
        io_uring_free_probe(probe);
    if (!ops) {
        note = {std::string(engine_text::IO_URING_OPERATION_MISSING), EOPNOTSUPP};
        return nullptr;
    }
    ring->event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ring->event_fd_ < 0) {
        note = failed("eventfd", errno);
        return nullptr;
    }
    const int erc = io_uring_register_eventfd(&ring->ring_, ring->event_fd_);
    if (erc < 0) {
        note = failed("io_uring_register_eventfd", -erc);
        return nullptr;
    }
    return ring;
}

bool UringRing::enable()
{
    if (enabled_)
        return true;
    // Straight to the system: liburing 2.3 declares a call for it but does
    // not export it.
    enabled_ = ::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) == 0;
    return enabled_;
}

UringRing::~UringRing()
{
    if (set_up_)
        io_uring_queue_exit(&ring_);
    if (event_fd_ >= 0)
        ::close(event_fd_);
}

std::unique_ptr<BufferRing> BufferRing::create(UringRing& ring, std::uint16_t group, unsigned count, std::size_t size,
                                               std::size_t headroom, RingRefusal& note)
{
    std::unique_ptr<BufferRing> out(new BufferRing);
    out->ring_ = &ring;
    out->group_ = group;
    out->count_ = count;
    out->size_ = size;
    out->headroom_ = headroom;
    // Page-aligned: a small datagram touches one page of its buffer.
    out->stride_ = (headroom + size + 4095) / 4096 * 4096;
    out->ring_bytes_ = count * sizeof(io_uring_buf);
    void* r = ::mmap(nullptr, out->ring_bytes_, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (r == MAP_FAILED) {
        note = failed("mmap", errno);
        return nullptr;
    }
    out->br_ = static_cast<io_uring_buf_ring*>(r);
    // The buffers' pages are touched only as datagrams fill them.
    out->memory_bytes_ = out->stride_ * count;
    void* m = ::mmap(nullptr, out->memory_bytes_, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (m == MAP_FAILED) {
        out->memory_ = nullptr;
        note = failed("mmap", errno);
        return nullptr;
    }
    out->memory_ = static_cast<char*>(m);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(out->br_);
    reg.ring_entries = count;
    reg.bgid = group;
    const int rc = io_uring_register_buf_ring(ring.get(), &reg, 0);
    if (rc < 0) {
        note = failed("io_uring_register_buf_ring", -rc);
        out->ring_ = nullptr;
        return nullptr;
    }
    io_uring_buf_ring_init(out->br_);
    const int mask = io_uring_buf_ring_mask(count);
    for (unsigned i = 0; i < count; ++i)
        io_uring_buf_ring_add(out->br_, out->data(std::uint16_t(i)), unsigned(size), std::uint16_t(i), mask, int(i));
    io_uring_buf_ring_advance(out->br_, int(count));
    return out;
}

void BufferRing::give_back(std::uint16_t bid)
{
    io_uring_buf_ring_add(br_, data(bid), unsigned(size_), bid, io_uring_buf_ring_mask(count_), 0);
    io_uring_buf_ring_advance(br_, 1);
    --held_;
}

void BufferRing::abandon()
{
    memory_ = nullptr;
    br_ = nullptr;
    ring_ = nullptr;
}

BufferRing::~BufferRing()
{
    if (ring_)
        io_uring_unregister_buf_ring(ring_->get(), group_);
    if (memory_)
        ::munmap(memory_, memory_bytes_);
    if (br_)
        ::munmap(br_, ring_bytes_);
}

}  // namespace qm
