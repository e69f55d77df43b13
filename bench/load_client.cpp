#include "load_client.hpp"

#include "echo_service.hpp"
#include "engine/formats/datagram_formats.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace bench {

namespace {

constexpr int RX_BATCH = 64;
// A longer datagram arrives cut with MSG_TRUNC set, and take_reply rejects it.
constexpr std::size_t RX_SLOT = 4096;
constexpr std::size_t SEQ_HEADER = 16;  // seq (8), remote (4), slot (4)

// Lowest byte first whatever the host's byte order: 0x0102 is stored as 02 01 followed by six
// zeros. get_u64 reads it back from the top byte down.
void put_u64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t get_u64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
std::uint32_t get_u32(const unsigned char* p)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// The filler after the header depends on the sequence number, so a payload
// handed to the wrong datagram or cut short does not pass for a right one.
unsigned char filler(std::uint64_t seq, std::size_t i)
{
    // The i >> 8 term keeps blocks 256 bytes apart from looking alike: for seq 1, byte 16 is 243
    // and byte 272 is 244.
    return static_cast<unsigned char>(seq * 131 + i * 7 + (i >> 8));
}

bool starts_with(const unsigned char* data, std::size_t len, std::string_view prefix)
{
    return len >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

}  // namespace

void remote_bytes(std::uint32_t index, unsigned char out[6])
{
    out[0] = 198;
    out[1] = static_cast<unsigned char>(18 + ((index >> 16) & 1));
    out[2] = static_cast<unsigned char>(index >> 8);
    out[3] = static_cast<unsigned char>(index);
    std::uint16_t port = static_cast<std::uint16_t>(20000 + index % 40000);
    out[4] = static_cast<unsigned char>(port >> 8);
    out[5] = static_cast<unsigned char>(port);
}

// The state of a single open_remotes or measure call, so that no counter carries over from one to
// the next.
struct LoadClient::Run {
    Mode mode;
    Counters counters;
    std::deque<std::uint32_t> pending;   // open: remotes still to answer
    std::vector<bool> opened;
    std::uint32_t opened_count = 0;
    std::uint32_t next_remote = 0;       // measure: round robin
    // Sequence numbers written off and still unanswered. A late answer removes its number, so what
    // remains at the end is lost.
    std::unordered_set<std::uint64_t> timed_out;
    Clock::time_point window_from, send_until, hard_deadline;
    std::uint64_t completed_in_window = 0;
    // Points into measure's result. It stays null in open mode, where count_answer returns before
    // using it.
    std::vector<std::uint32_t>* rtt_ns = nullptr;
    bool hit_deadline = false;
};

LoadClient::LoadClient(Framing framing, LoadSettings settings)
    : framing_(std::move(framing)), settings_(settings)
{
    // Both checks precede the opening of the socket: a constructor that throws runs no destructor,
    // so the descriptor would stay open.
    if (settings_.payload < SEQ_HEADER)
        throw std::invalid_argument("payload must be at least 16 bytes");
    if (settings_.in_flight < 1)
        throw std::invalid_argument("in flight must be at least 1");
    fd_ = open_loopback_udp(port_);
    enlarge_buffers(fd_, 4 << 20);
    slots_.resize(settings_.in_flight);
    // Room for the relay header is kept even when framing is off, so a slot's bytes start at slot
    // times stride in both cases.
    tx_stride_ = qm::DOWN2_HEADER_SIZE + settings_.payload;
    tx_.resize(tx_stride_ * slots_.size());
    rx_.resize(RX_BATCH * RX_SLOT);
    remote_table_.resize(6 * std::size_t(settings_.remotes));
    for (std::uint32_t i = 0; i < settings_.remotes; ++i)
        remote_bytes(i, &remote_table_[6 * std::size_t(i)]);
}

LoadClient::~LoadClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void LoadClient::set_destination(std::uint16_t loopback_port)
{
    dest_ = {};
    dest_.sin_family = AF_INET;
    dest_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dest_.sin_port = htons(loopback_port);
}

// Claims the slot and writes its datagram, returning the length to send. The send time is not set
// here: send_batch must stamp the slot before expire_slots next looks at it.
std::size_t LoadClient::encode(int slot, std::uint32_t remote)
{
    Slot& s = slots_[slot];
    s.active = true;
    s.seq = next_seq_++;
    s.remote = remote;
    unsigned char* p = &tx_[tx_stride_ * slot];
    std::size_t off = 0;
    if (framing_.via_data_path) {
        std::memcpy(p, qm::DOWN2_PREFIX.data(), 4);
        std::memcpy(p + 4, &remote_table_[6 * std::size_t(remote)], 6);
        off = qm::DOWN2_HEADER_SIZE;
    }
    unsigned char* pl = p + off;
    put_u64(pl, s.seq);
    put_u32(pl + 8, remote);
    put_u32(pl + 12, static_cast<std::uint32_t>(slot));
    for (std::size_t i = SEQ_HEADER; i < settings_.payload; ++i)
        pl[i] = filler(s.seq, i);
    return off + settings_.payload;
}

// True means a payload follows: data and len have moved past the header, and remote_in_frame
// points at its six address bytes inside the receive buffer. False means there is nothing more to
// check, which includes a valid HELLO.
bool LoadClient::strip_frame(Counters& c, const unsigned char*& data, std::size_t& len, bool truncated,
                             const unsigned char*& remote_in_frame) const
{
    const std::string& tok = framing_.token;
    if (starts_with(data, len, qm::HELLO_PREFIX)) {
        if (len == qm::HELLO_PREFIX.size() + tok.size() &&
            std::memcmp(data + qm::HELLO_PREFIX.size(), tok.data(), tok.size()) == 0)
            ++c.hellos;
        else
            ++c.bad_frame;
        return false;
    }
    // Prefix, one length byte, token, six remote bytes: with a four-byte prefix and an eight-byte
    // token, 19 in all. The length test comes before data[4] and the token are read, so a short
    // datagram is never read past its end.
    const std::size_t head = qm::UP2_PREFIX.size() + 1 + tok.size() + 6;
    if (truncated || !starts_with(data, len, qm::UP2_PREFIX) || len < head || data[4] != tok.size() ||
        std::memcmp(data + 5, tok.data(), tok.size()) != 0) {
        ++c.bad_frame;
        return false;
    }
    remote_in_frame = data + 5 + tok.size();
    data += head;
    len -= head;
    return true;
}

void LoadClient::take_reply(Run& r, const unsigned char* data, std::size_t len, bool truncated,
                            Clock::time_point at)
{
    Counters& c = r.counters;
    const unsigned char* remote_in_frame = nullptr;
    if (framing_.via_data_path && !strip_frame(c, data, len, truncated, remote_in_frame))
        return;
    if (truncated || len != settings_.payload) {
        ++c.corrupt;
        return;
    }
    const std::uint64_t seq = get_u64(data);
    const std::uint32_t remote = get_u32(data + 8);
    const std::uint32_t slot = get_u32(data + 12);

    // The slot number comes off the wire, so its range is tested before it is used as an index.
    // The sequence must match too, because the slot may have been refilled since. A second copy of
    // an answered datagram, or a reply to an earlier run, counts as unexpected.
    if (slot >= slots_.size() || !slots_[slot].active || slots_[slot].seq != seq) {
        if (r.timed_out.erase(seq))
            ++c.late;
        else
            ++c.unexpected;
        return;
    }
    Slot& s = slots_[slot];
    // Freed before the contents are checked, so a corrupt or misrouted reply is counted once and
    // not again as lost.
    s.active = false;
    for (std::size_t i = SEQ_HEADER; i < len; ++i) {
        if (data[i] != filler(seq, i)) {
            ++c.corrupt;
            return;
        }
    }
    // The remote must agree in the payload and, when framed, in the header as well.
    if (remote != s.remote ||
        (remote_in_frame && std::memcmp(remote_in_frame, &remote_table_[6 * std::size_t(s.remote)], 6) != 0)) {
        ++c.misrouted;
        return;
    }
    ++c.answered;
    count_answer(r, s, at);
}

void LoadClient::count_answer(Run& r, const Slot& s, Clock::time_point at)
{
    if (r.mode == Mode::open) {
        if (!r.opened[s.remote]) {
            r.opened[s.remote] = true;
            ++r.opened_count;
        }
        return;
    }
    // The arrival time decides: a datagram sent during warm-up but answered inside the window
    // counts, one answered at send_until or later does not.
    if (at >= r.window_from && at < r.send_until) {
        ++r.completed_in_window;
        // Capped at what 32 bits hold, about 4.29 seconds.
        r.rtt_ns->push_back(static_cast<std::uint32_t>(
            std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - s.sent).count(),
                                   UINT32_MAX)));
    }
}

// Five written off, two of them answered late and one slot still active at the deadline make 3 + 1
// = 4 lost.
void LoadClient::count_lost(Run& r) const
{
    r.counters.lost = r.timed_out.size();
    for (const auto& s : slots_)
        if (s.active)
            ++r.counters.lost;
}

// The message headers of the send and receive batches.
struct LoadClient::Batches {
    std::array<iovec, 1024> tx_iov{};
    std::array<mmsghdr, 1024> tx_msgs{};
    std::array<iovec, RX_BATCH> rx_iov{};
    std::array<mmsghdr, RX_BATCH> rx_msgs{};
};

void LoadClient::run(Run& r)
{
    Batches b;
    if (slots_.size() > b.tx_msgs.size())
        throw std::invalid_argument("at most 1024 datagrams in flight");
    for (int i = 0; i < RX_BATCH; ++i) {
        // The buffers stay bound to their headers for the whole run; take_replies resets only the
        // headers it used.
        b.rx_iov[i] = {&rx_[RX_SLOT * i], RX_SLOT};
        b.rx_msgs[i].msg_hdr.msg_iov = &b.rx_iov[i];
        b.rx_msgs[i].msg_hdr.msg_iovlen = 1;
    }

    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= r.hard_deadline) {
            r.hit_deadline = true;
            break;
        }
        // After send_until a measuring run sends nothing more but keeps looping until each slot is
        // answered or written off.
        const bool sending = r.mode == Mode::open ? true : now < r.send_until;
        Clock::time_point earliest = r.hard_deadline;
        // Expiry runs before the refill, so a slot written off now carries a new datagram in the
        // same pass.
        bool any_active = expire_slots(r, now, earliest);

        const int batch = sending ? queue_sends(r, b) : 0;
        if (batch > 0) {
            send_batch(r, b, batch, earliest);
            any_active = true;
        }

        if (!any_active) {
            if (r.mode == Mode::measure && !sending)
                break;  // drained
            if (r.mode == Mode::open && r.pending.empty())
                break;  // every remote answered
        }
        if (sending && r.mode == Mode::measure)
            earliest = std::min(earliest, r.send_until);
        take_replies(r, b, earliest);
    }
}

bool LoadClient::expire_slots(Run& r, Clock::time_point now, Clock::time_point& earliest)
{
    // Datagrams unanswered for too long are written off; their slot takes a
    // new one so that the load stays the same.
    bool any_active = false;
    for (auto& s : slots_) {
        if (!s.active)
            continue;
        if (now - s.sent >= settings_.timeout) {
            s.active = false;
            r.timed_out.insert(s.seq);
            // An unanswered remote goes to the back of the queue and is tried again, until the
            // hard deadline at the latest.
            if (r.mode == Mode::open && !r.opened[s.remote])
                r.pending.push_back(s.remote);
            continue;
        }
        any_active = true;
        earliest = std::min(earliest, s.sent + settings_.timeout);
    }
    return any_active;
}

int LoadClient::queue_sends(Run& r, Batches& b)
{
    // Every free slot is refilled, all in one batch.
    int batch = 0;
    for (int i = 0; i < int(slots_.size()); ++i) {
        if (slots_[i].active)
            continue;
        std::uint32_t remote;
        if (r.mode == Mode::open) {
            if (r.pending.empty())
                break;
            remote = r.pending.front();
            r.pending.pop_front();
        } else {
            remote = r.next_remote;
            // With three remotes the order is 0, 1, 2, 0.
            r.next_remote = (r.next_remote + 1) % settings_.remotes;
        }
        std::size_t n = encode(i, remote);
        // Messages are packed from index 0 while the bytes stay in their slot's place: with slots
        // 2 and 5 free, messages 0 and 1 point at strides 2 and 5.
        b.tx_iov[batch] = {&tx_[tx_stride_ * i], n};
        b.tx_msgs[batch].msg_hdr = {};
        b.tx_msgs[batch].msg_hdr.msg_name = &dest_;
        b.tx_msgs[batch].msg_hdr.msg_namelen = sizeof dest_;
        b.tx_msgs[batch].msg_hdr.msg_iov = &b.tx_iov[batch];
        b.tx_msgs[batch].msg_hdr.msg_iovlen = 1;
        ++batch;
    }
    return batch;
}

void LoadClient::send_batch(Run& r, Batches& b, int batch, Clock::time_point& earliest)
{
    // One stamp for the batch, taken before the first call, so round trips include any wait for
    // room in the socket.
    const Clock::time_point stamp = Clock::now();
    int done = 0;
    while (done < batch) {
        // The kernel may accept only part of the batch; the next call continues behind what it
        // took.
        int k = ::sendmmsg(fd_, b.tx_msgs.data() + done, batch - done, 0);
        if (k > 0) {
            done += k;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // The rest of the batch is given up here. It still counts as sent, and its active
            // slots end up as lost.
            if (Clock::now() >= r.hard_deadline)
                break;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 5);
        } else {
            ++done;  // that one is lost; it will time out
        }
    }
    r.counters.sent += batch;
    for (int i = 0; i < int(slots_.size()); ++i) {
        // The batch holds the newest sequence numbers: with next_seq_ at 108 and a batch of 3,
        // these are 105 to 107. Older active slots keep their stamps.
        if (slots_[i].active && slots_[i].seq >= next_seq_ - batch) {
            slots_[i].sent = stamp;
            earliest = std::min(earliest, stamp + settings_.timeout);
        }
    }
}

void LoadClient::take_replies(Run& r, Batches& b, Clock::time_point earliest)
{
    // Take what has arrived; wait only when nothing has, at most until the
    // earliest time-out (or the end of sending).
    int got = ::recvmmsg(fd_, b.rx_msgs.data(), RX_BATCH, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - Clock::now()).count();
        // The cast drops fractions, so 0.6 ms would become 0 and the loop would spin; adding one
        // makes it 1. A time already past gives a wait of 0 or 1 ms, and 300 ms is cut to 50.
        wait = std::clamp<long long>(wait + 1, 0, 50);
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, int(wait));
        got = ::recvmmsg(fd_, b.rx_msgs.data(), RX_BATCH, MSG_DONTWAIT, nullptr);
    }
    if (got <= 0)
        return;
    // Taken once before the checks, so the time spent verifying payloads does not add to the round
    // trips.
    const Clock::time_point at = Clock::now();
    for (int i = 0; i < got; ++i) {
        const bool truncated = b.rx_msgs[i].msg_hdr.msg_flags & MSG_TRUNC;
        take_reply(r, static_cast<const unsigned char*>(b.rx_iov[i].iov_base), b.rx_msgs[i].msg_len, truncated, at);
    }
    // Re-arm after use: the kernel writes back lengths and flags.
    for (int i = 0; i < got; ++i) {
        b.rx_msgs[i].msg_hdr = {};
        b.rx_msgs[i].msg_hdr.msg_iov = &b.rx_iov[i];
        b.rx_msgs[i].msg_hdr.msg_iovlen = 1;
    }
}

OpenResult LoadClient::open_remotes(Clock::time_point hard_deadline)
{
    Run r{};
    r.mode = Mode::open;
    r.hard_deadline = hard_deadline;
    r.opened.assign(settings_.remotes, false);
    for (std::uint32_t i = 0; i < settings_.remotes; ++i)
        r.pending.push_back(i);
    // A run cut off by its deadline can leave slots active; they must be free or this run would
    // wait for them.
    for (auto& s : slots_)
        s.active = false;
    run(r);
    OpenResult out;
    count_lost(r);
    out.counters = r.counters;
    out.opened = r.opened_count;
    out.hit_deadline = r.hit_deadline;
    return out;
}

MeasureResult LoadClient::measure(Clock::duration warmup, Clock::duration window, Clock::time_point hard_deadline)
{
    MeasureResult out;
    // Reserved ahead so that the first 1048576 samples cause no reallocation while the clock is
    // running.
    out.rtt_ns.reserve(1 << 20);
    Run r{};
    r.mode = Mode::measure;
    const auto start = Clock::now();
    // With one second of warm-up and a window of five, sending lasts six seconds and answers count
    // from second one up to second six.
    r.window_from = start + warmup;
    r.send_until = r.window_from + window;
    r.hard_deadline = hard_deadline;
    r.rtt_ns = &out.rtt_ns;
    for (auto& s : slots_)
        s.active = false;
    run(r);
    count_lost(r);
    out.counters = r.counters;
    out.completed_in_window = r.completed_in_window;
    // The window asked for, not a measured time.
    out.window_seconds = std::chrono::duration<double>(window).count();
    out.hit_deadline = r.hit_deadline;
    return out;
}

}  // namespace bench
