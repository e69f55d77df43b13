#pragma once

// The io_uring backend: one ring for the run, one multishot receive on the
// relay socket and one on each session socket, the kernel picking receive
// buffers from two buffer rings. A datagram is never copied on its way:
// downstream payloads go to the local service straight from the relay's
// buffer; upstream frames are built in place in front of the payload. Sends
// to one socket go a batch at a time without waiting, in order: one the
// socket refuses holds back the ones behind it until the socket has room.
// A batch goes unlinked where the socket takes all of it for sure, as a
// linked chain otherwise. Runs of equal-size frames toward the relay go as
// segmented sends, and the relay's datagrams may come coalesced, split again
// here, where the kernel takes both. The loop waits on the ring's eventfd;
// each wake runs a turn: collect completions, handle them, hand the sends
// and receives they produced to the ring in one call.

#include "engine/data_path/path_backend.hpp"
#include "engine/data_path/uring/ring_send_queue.hpp"
#include "engine/data_path/uring/ring_tags.hpp"
#include "engine/data_path/uring/uring_ring.hpp"
#include "engine/io/segment_message.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qm {

class UringBackend final : public PathBackend {
public:
    // Null, with the reason in `note`, when no ring can be had.
    static std::unique_ptr<UringBackend> create(const PathParts& parts, bool udp_offload, RingRefusal& note);
    ~UringBackend() override;

    DataPathBackend kind() const override { return DataPathBackend::io_uring; }
    SessionSocket::Watcher watcher() const override { return SessionSocket::Watcher::readiness_set; }
    TaskBody relay_reader() override;
    Task start_reader(const SessionPtr& session) override;
    // The session gets a slot of the backend's table, under a new
    // generation, and its receive goes into the ring.
    bool watch(Session& session, std::error_code& ec) override;
    // Its receive leaves the ring; the slot stays until forget().
    void unwatch(Session& session) override;
    void forget(Session& session) override;
    void close() override;
    void move_relay(const asio::ip::udp::endpoint& relay) override;

private:
    using Op = ring_tags::Op;

    // What the backend keeps per session, in the session's slot.
    struct Slot {
        Session* session = nullptr;
        std::uint32_t gen = 0;
        bool dirty = false;  // has sends to hand to the ring at the turn's end
        bool recv = false;   // its receive is in the ring
        RingSendQueue to_local;
    };

    UringBackend(const PathParts& parts, std::unique_ptr<UringRing> ring);
    // Asks the kernel for segmented sends and coalesced receives on the
    // relay socket when `wanted`; the figures say what it took.
    void set_up_offload(bool wanted);

    io_uring* r() { return ring_->get(); }
    io_uring_sqe* sqe(std::uint64_t user_data);
    void cancel(std::uint64_t user_data);
    void request_turn();
    void wait_events();
    void turn();
    std::size_t process();
    void flush();
    void handle(const io_uring_cqe& cqe);
    // The slot of a completion's session, while it still holds the session
    // the completion was for; null otherwise.
    Slot* live_slot(std::uint64_t user_data);
    Slot& slot_of(const Session& session) { return slots_[session.backend_slot]; }
    void mark_dirty(Session& session);
    // Hands the queue's next batch to the ring, unless one is in the ring
    // already; a queue blocked on a full socket waits for room instead.
    void submit_batch(RingSendQueue& q, int fd, Op op, std::uint32_t slot, std::uint32_t gen);
    bool wait_for_room(RingSendQueue& q, int fd, Op op, std::uint32_t slot, std::uint32_t gen);
    // Whether the socket takes `need` more bytes for sure: the queue's room,
    // asked of the socket again when it is not enough; taken when true.
    static bool takes_for_sure(RingSendQueue& q, int fd, std::uint64_t need);
    void submit_to_relay(int fd);
    void compact(RingSendQueue& q);
    // After a batch: what must go again first, in order, then the rest.
    void requeue(RingSendQueue& q, std::size_t end, std::vector<RingSend> again);
    // A relay buffer goes back once nothing holds it: each datagram of a
    // coalesced receive on its way to a session holds it, as does the
    // receive while it is being split.
    void hold_relay(std::uint16_t bid) { ++relay_holds_[bid]; }
    void give_back_relay(std::uint16_t bid);
    void give_back_session(std::uint16_t bid);
    void drain(std::chrono::milliseconds limit);

    // Downstream (uring_downstream.cpp): the relay's datagrams to the
    // sessions' sockets.
    void on_relay(const io_uring_cqe& cqe);
    void relay_receive(std::uint16_t bid, int length);
    void relay_datagram(std::uint16_t bid, const sockaddr* source, std::string_view datagram);
    void end_relay();
    void on_local_sent(const io_uring_cqe& cqe);
    void settle_local(Session& session, Slot& slot);
    // A send toward the local service that failed the way `item` says: to
    // go again addressed (true), or given up.
    bool retry_local(Session& session, RingSend& item);
    // What still waits for the local service when its session closes.
    void send_left_to_local(Session& session, RingSendQueue& q);

    // Upstream (uring_upstream.cpp): the sessions' datagrams to the relay.
    void on_session(const io_uring_cqe& cqe);
    void session_datagram(Session& session, std::uint16_t bid, int length);
    void on_relay_sent(const io_uring_cqe& cqe);
    void settle_relay();

    PathParts parts_;
    std::unique_ptr<UringRing> ring_;
    std::unique_ptr<BufferRing> relay_bufs_;
    std::unique_ptr<BufferRing> session_bufs_;
    asio::posix::stream_descriptor events_;
    std::uint64_t event_count_ = 0;
    bool waiting_ = false;
    bool turn_posted_ = false;
    bool in_turn_ = false;
    bool closed_ = false;
    // Requests in the ring whose last completion has not come yet.
    std::size_t live_ = 0;
    msghdr recv_msg_{};   // the sessions' receives: the sender's address
    msghdr relay_msg_{};  // the relay's: its address, and the segment size

    // The relay socket.
    bool relay_on_ = false;       // its receive is wanted
    bool relay_recv_ = false;     // ...and in the ring
    bool relay_starved_ = false;  // ended for want of buffers
    bool relay_stopped_ = false;  // saw the stop flag
    bool relay_dirty_ = false;
    asio::steady_timer relay_end_;  // never expires: cancelled to end the relay task
    sockaddr_in relay_addr_{};
    RingSendQueue to_relay_;
    std::vector<std::uint16_t> relay_holds_;  // by relay buffer
    // The messages of the batch toward the relay in the ring: each a run of
    // frames (`count` from `first`, counted from the queue's head), sent
    // segmented when more than one.
    struct RelayRun {
        std::uint32_t first;
        std::uint32_t count;
    };
    std::vector<RelayRun> relay_runs_;
    std::vector<msghdr> relay_headers_;
    std::vector<iovec> relay_iov_;
    std::vector<SegmentControl> relay_controls_;
    bool segmented_ = false;         // runs toward the relay go segmented
    bool relay_plain_once_ = false;  // the next batch goes plainly: a run failed on its own
    bool relay_refusal_taken_ = false;  // the last relay send was refused and goes again
    sockaddr_storage local_addr_{};
    socklen_t local_len_ = 0;

    // The sessions' slots; a slot is given out again once free, under the
    // next generation.
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::vector<SessionPtr> dirty_;    // sends to hand to the ring
    std::vector<SessionPtr> arm_;      // receives to hand to the ring
    std::vector<SessionPtr> starved_;  // receives paused for want of buffers

    // The sockets of closed sessions whose sends were still in the ring: a
    // send that the ring has not completed yet names its socket by
    // descriptor number, so the number stays taken (and never becomes a
    // newcomer's socket) until the last of those sends has completed.
    struct Retired {
        int fd;
        std::uint32_t slot;
        std::uint32_t gen;
        std::uint32_t pending;  // sends of the batch still to complete
        std::uint32_t header;   // the size of the header in front of each payload it sends
    };
    std::vector<Retired> retired_;
    void retire(Session& session, std::uint32_t slot, std::uint32_t gen, std::uint32_t pending);
    void retired_send_done(std::uint64_t user_data);
    std::size_t retired_header(std::uint64_t user_data) const;
    void close_retired();
};

}  // namespace qm
