#include "epoll_forwarder.hpp"

#include "echo_service.hpp"
#include "engine/data_path/session_cap.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

namespace bench {

namespace {

// The data path's batch sizes: the relay carries every remote's traffic, a
// session socket one remote's; answers leave in batches of 64.
constexpr std::size_t RELAY_BATCH = 64;
constexpr std::size_t SESSION_BATCH = 16;
constexpr std::size_t OUT_BATCH = 64;
constexpr int MAX_EVENTS = 256;
// Descriptors kept free beside the sessions, as the data path keeps them.
constexpr std::size_t DESCRIPTOR_RESERVE = 64;
// How long a send waits for a full socket before it drops what is left.
constexpr auto FULL_SOCKET_WAIT = std::chrono::seconds(1);

double wall_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// For the timers, which must not jump when the system clock is set. last_seen and sweep() use
// wall_now() instead, and the two must not be mixed.
double monotonic_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

std::system_error last_error(const char* what)
{
    return std::system_error(errno, std::generic_category(), what);
}

bool would_block(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

// Sends msgs[0..count) with sendmmsg, waiting a bounded time while the socket
// is full. A datagram the socket refuses is dropped and counted in `failed`.
// Gives how many were sent.
std::size_t send_all(int fd, mmsghdr* msgs, std::size_t count, std::size_t& failed)
{
    std::size_t done = 0;
    const auto give_up = std::chrono::steady_clock::now() + FULL_SOCKET_WAIT;
    std::size_t sent = 0;
    // done counts datagrams dealt with, sent those that left. With five datagrams of which the
    // fourth is refused, the first call gives 3, the next fails and marks one lost, and the last
    // sends one: sent is 4 and failed grows by 1.
    while (done < count) {
        const int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            sent += static_cast<std::size_t>(n);
        } else if (errno == EINTR) {
            continue;
        } else if (would_block(errno) && std::chrono::steady_clock::now() < give_up) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 5);
        } else {
            // sendmmsg reports an error only when the first message it was given fails, so the one
            // to skip is msgs[done]. Once give_up has passed, a full socket costs each remaining
            // datagram one attempt instead of another wait.
            ++done;  // this one is lost
            ++failed;
        }
    }
    return sent;
}

}  // namespace

std::size_t EpollForwarder::RemoteHash::operator()(const qm::Remote& r) const noexcept
{
    const std::uint64_t key = std::uint64_t(r.ip[0]) << 40 | std::uint64_t(r.ip[1]) << 32 |
                              std::uint64_t(r.ip[2]) << 24 | std::uint64_t(r.ip[3]) << 16 | r.port;
    return std::hash<std::uint64_t>{}(key * 0x9E3779B97F4A7C15ull);
}

EpollForwarder::Batch::Batch(std::size_t count, std::size_t slot_size)
    : slot(slot_size), storage(new char[count * slot_size]), iov(count), from(count), msgs(count)
{
    for (std::size_t i = 0; i < count; ++i)
        iov[i] = {storage.get() + i * slot, slot};
}

void EpollForwarder::Batch::rearm(std::size_t count)
{
    // The kernel writes back lengths and flags: every slot whole again.
    for (std::size_t i = 0; i < count; ++i) {
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
}

// The view points into storage and holds until the next receive into this batch. i must be below
// the count that receive returned, as msg_len is not set for later slots.
std::string_view EpollForwarder::Batch::datagram(std::size_t i) const
{
    return {storage.get() + i * slot, msgs[i].msg_len};
}

EpollForwarder::EpollForwarder(ForwarderConfig config)
    : config_(std::move(config)),
      prefixes_(qm::make_upstream_prefixes(config_.token_b)),
      relay_addr_(loopback(config_.relay_port)),
      local_addr_(loopback(config_.local_port)),
      relay_rx_(RELAY_BATCH, qm::MAX_DATAGRAM),
      session_rx_(SESSION_BATCH, qm::MAX_DATAGRAM)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        descriptor_limit_ = static_cast<std::size_t>(limit.rlim_cur);
    cap_ = qm::session_cap(descriptor_limit_, DESCRIPTOR_RESERVE, qm::ephemeral_port_range(), config_.max_sessions);
    run_.iov.resize(RELAY_BATCH);
    run_.msgs.resize(RELAY_BATCH);
    out_iov_.resize(OUT_BATCH);
    out_msgs_.resize(OUT_BATCH);

    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    relay_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (epoll_fd_ < 0 || stop_fd_ < 0 || relay_fd_ < 0) {
        // The error is built before stop(), whose close() calls may change errno. stop() is called
        // by hand because a constructor that throws gets no destructor call.
        const auto error = last_error("forwarder: epoll, eventfd or socket");
        stop();
        throw error;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t len = sizeof any;
    if (::bind(relay_fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(relay_fd_, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
        const auto error = last_error("forwarder: bind");
        stop();
        throw error;
    }
    relay_port_ = ntohs(any.sin_port);
    for (int fd : {stop_fd_, relay_fd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }
    // The pseudo remote's session exists from the start, as in a run.
    if (!open_session(qm::pseudo_remote, wall_now())) {
        const auto error = last_error("forwarder: the pseudo remote's session");
        stop();
        throw error;
    }
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "qm-forwarder");
        loop();
    });
}

EpollForwarder::~EpollForwarder()
{
    stop();
}

void EpollForwarder::stop()
{
    if (thread_.joinable()) {
        // The loop never reads the eventfd, so it stays readable and a stop written before the
        // first epoll_wait is not lost.
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    // The loop has ended, so the sessions can be taken down from here. This precedes closing
    // epoll_fd_ because close_session() deregisters each socket there.
    while (oldest_)
        close_session(*oldest_);
    for (int* fd : {&relay_fd_, &stop_fd_, &epoll_fd_})
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
}

double EpollForwarder::cpu_seconds()
{
    return thread_.joinable() ? thread_cpu_seconds(thread_.native_handle()) : 0;
}

void EpollForwarder::loop()
{
    std::vector<epoll_event> events(MAX_EVENTS);
    double next_hello = monotonic_now();  // the first HELLO at once
    double next_sweep = next_hello + config_.sweep_period;
    for (;;) {
        // Run before every wait, so steady traffic can't hold back the HELLO or the sweep.
        timers(next_hello, next_sweep);
        const double wait = std::min(next_hello, next_sweep) - monotonic_now();
        // Rounded up so that the loop does not spin through the last fraction of a millisecond:
        // 0.0123 s left gives 13 ms. An overdue timer gives 0, and the cap keeps the cast in
        // range.
        const int timeout_ms = static_cast<int>(std::clamp(std::ceil(wait * 1000), 0.0, 1000.0));
        const int n = ::epoll_wait(epoll_fd_, events.data(), MAX_EVENTS, timeout_ms);
        if (n < 0)
            continue;  // EINTR
        // One clock reading per wake: the activity time of all it brought.
        const double now = n > 0 ? wall_now() : 0;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == stop_fd_)
                return;
            // from_relay() may evict a session whose event still waits in this array. by_fd_ is
            // then null and the event is skipped; if a new session already took the number, its
            // non-blocking receive at worst finds nothing.
            if (fd == relay_fd_)
                from_relay(now);
            else if (static_cast<std::size_t>(fd) < by_fd_.size() && by_fd_[fd])
                from_session(*by_fd_[fd], now);
        }
        flush_to_relay();
    }
}

void EpollForwarder::timers(double& next_hello, double& next_sweep)
{
    // Each period starts after its work, as the data path's loops sleep
    // after theirs.
    const double now = monotonic_now();
    if (now >= next_hello) {
        send_hello();
        next_hello = monotonic_now() + config_.hello_interval;
    }
    if (now >= next_sweep) {
        sweep(wall_now());
        next_sweep = monotonic_now() + config_.sweep_period;
    }
}

void EpollForwarder::send_hello()
{
    const std::string& hello = prefixes_.hello_msg;
    const ssize_t n = ::sendto(relay_fd_, hello.data(), hello.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&relay_addr_), sizeof relay_addr_);
    if (n >= 0)
        hellos_.fetch_add(1, std::memory_order_relaxed);
}

// Relay to sessions: one receive takes what is waiting (up to a batch); level
// triggering brings the loop back for the rest.
void EpollForwarder::from_relay(double now)
{
    relay_rx_.rearm(RELAY_BATCH);
    const int got = ::recvmmsg(relay_fd_, relay_rx_.msgs.data(), RELAY_BATCH, MSG_DONTWAIT, nullptr);
    if (got <= 0)
        return;
    for (int i = 0; i < got; ++i) {
        const sockaddr_in& from = relay_rx_.from[i];
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != relay_addr_.sin_addr.s_addr) {
            counters_.dropped_foreign.add();
            continue;
        }
        const qm::Downstream d = qm::classify_downstream(relay_rx_.datagram(i));
        // Checked before the drop below, so a datagram that is itself dropped can still cause the
        // switch. use_v2_ steers how this thread frames answers; the atomic beside it can be read
        // from other threads.
        if (d.switches_to_v2 && !use_v2_) {
            use_v2_ = true;
            use_v2_seen_.store(true, std::memory_order_relaxed);
        }
        if (d.kind == qm::Downstream::Kind::dropped) {
            counters_.dropped_malformed.add();
            continue;
        }
        const qm::Remote& remote = d.kind == qm::Downstream::Kind::v2 ? d.remote : qm::pseudo_remote;
        // Consecutive datagrams for one remote share a run: remotes A, A, B, A give three sends,
        // of 2, 1 and 1 datagrams.
        if (run_.size > 0 && run_.session->remote == remote) {
            touch(*run_.session, now);
        } else {
            // The run so far leaves first: opening this session may evict
            // the run's.
            send_run_to_local(run_);
            run_.session = session_for(remote, now);
            if (!run_.session) {
                counters_.dropped_no_session.add();
                continue;
            }
        }
        // The payload is not copied: the run points at it and must leave before relay_rx_ is
        // filled again, which the send after the loop ensures.
        run_.iov[run_.size] = {const_cast<char*>(d.payload.data()), d.payload.size()};
        ++run_.size;
    }
    send_run_to_local(run_);
}

void EpollForwarder::send_run_to_local(Run& run)
{
    if (run.size == 0)
        return;
    for (std::size_t i = 0; i < run.size; ++i) {
        run.msgs[i] = {};
        run.msgs[i].msg_hdr.msg_iov = &run.iov[i];
        run.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t failed = 0;
    const std::size_t sent = send_all(run.session->fd, run.msgs.data(), run.size, failed);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < run.size; ++i)
        bytes += run.iov[i].iov_len;
    counters_.to_local_datagrams.add(sent);
    counters_.to_local_bytes.add(bytes);  // all of them when nothing failed, the usual case
    counters_.dropped_send_failed.add(failed);
    run.size = 0;
    run.session = nullptr;
}

// Sessions to relay: the answers of one session, checked, framed and queued;
// the queue leaves at the end of the wake or when a batch is full.
void EpollForwarder::from_session(Session& session, double now)
{
    session_rx_.rearm(SESSION_BATCH);
    const int got = ::recvmmsg(session.fd, session_rx_.msgs.data(), SESSION_BATCH, MSG_DONTWAIT, nullptr);
    // Stems from an earlier send: nothing listened on the local port, and the kernel reports that
    // on the connected socket.
    if (got < 0 && errno == ECONNREFUSED)
        counters_.local_refused.add();
    for (int i = 0; i < got; ++i) {
        const sockaddr_in& from = session_rx_.from[i];
        // A connected socket filters by source, but between bind and connect in open_socket() a
        // datagram from elsewhere can already be queued.
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != local_addr_.sin_addr.s_addr ||
            from.sin_port != local_addr_.sin_port) {
            counters_.dropped_foreign.add();
            continue;
        }
        const std::string_view payload = session_rx_.datagram(i);
        // Empty answers don't count as activity, so they don't hold off the sweep.
        if (payload.empty())
            continue;
        touch(session, now);
        const auto header = qm::upstream_header(prefixes_, use_v2_, session.remote);
        if (header)
            queue_to_relay(*header, payload);
    }
}

void EpollForwarder::queue_to_relay(const qm::UpstreamHeader& header, std::string_view payload)
{
    if (header.size() + payload.size() > qm::MAX_DATAGRAM) {
        counters_.dropped_send_failed.add();
        return;
    }
    if (out_.size() == OUT_BATCH)
        flush_to_relay();
    // Taken after the flush above, which empties out_bytes_. Offsets are queued instead of
    // pointers because out_bytes_ may move as it grows: two framed datagrams of 110 bytes become
    // (0, 110) and (110, 110).
    const std::size_t at = out_bytes_.size();
    out_bytes_.insert(out_bytes_.end(), header.prefix.begin(), header.prefix.end());
    if (header.with_remote)
        out_bytes_.insert(out_bytes_.end(), header.remote.begin(), header.remote.end());
    out_bytes_.insert(out_bytes_.end(), payload.begin(), payload.end());
    out_.emplace_back(at, out_bytes_.size() - at);
    counters_.to_relay_bytes.add(payload.size());
}

void EpollForwarder::flush_to_relay()
{
    if (out_.empty())
        return;
    // out_bytes_ no longer grows here, so pointers into it hold until the send is over.
    // queue_to_relay() flushes at OUT_BATCH, so out_ fits both arrays.
    for (std::size_t i = 0; i < out_.size(); ++i) {
        out_iov_[i] = {out_bytes_.data() + out_[i].first, out_[i].second};
        out_msgs_[i] = {};
        out_msgs_[i].msg_hdr.msg_name = &relay_addr_;
        out_msgs_[i].msg_hdr.msg_namelen = sizeof relay_addr_;
        out_msgs_[i].msg_hdr.msg_iov = &out_iov_[i];
        out_msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t failed = 0;
    counters_.to_relay_datagrams.add(send_all(relay_fd_, out_msgs_.data(), out_.size(), failed));
    counters_.dropped_send_failed.add(failed);
    out_.clear();
    out_bytes_.clear();
}

EpollForwarder::Session* EpollForwarder::session_for(const qm::Remote& remote, double now)
{
    if (auto it = sessions_.find(remote); it != sessions_.end()) {
        touch(*it->second, now);
        return it->second.get();
    }
    return open_session(remote, now);
}

// remote must not have a session yet: emplace would keep the old entry, and s could refer to a
// freed object. A pending run must be sent first, since an eviction here may close its session and
// discard it.
EpollForwarder::Session* EpollForwarder::open_session(const qm::Remote& remote, double now)
{
    if (sessions_.size() >= cap_)
        evict_oldest();
    int fd = open_socket();
    // The failure may mean that descriptors ran out, so the oldest session is given up and the
    // open tried once more.
    if (fd < 0 && evict_oldest())
        fd = open_socket();
    if (fd < 0)
        return nullptr;
    auto session = std::make_unique<Session>();
    session->fd = fd;
    session->remote = remote;
    // The map holds the Session through a pointer, so s stays valid when the map grows.
    Session& s = *session;
    sessions_.emplace(remote, std::move(session));
    if (by_fd_.size() <= static_cast<std::size_t>(fd))
        by_fd_.resize(static_cast<std::size_t>(fd) + 1, nullptr);
    by_fd_[fd] = &s;
    touch(s, now);
    counters_.sessions_opened.add();
    counters_.sessions_open.set(sessions_.size());
    session_count_.store(sessions_.size(), std::memory_order_relaxed);
    return &s;
}

// A socket bound to an ephemeral port, connected to the local service and
// registered in the readiness set; -1 when any step fails.
int EpollForwarder::open_socket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // Descriptor numbers are given lowest first, so a high one means that many are in use. With a
    // limit of 1024, fd 959 gives 1024 and passes, while 960 gives 1025 and is refused. A limit of
    // 0 turns the check off.
    const bool in_reserve =
        descriptor_limit_ && static_cast<std::size_t>(fd) + 1 + DESCRIPTOR_RESERVE > descriptor_limit_;
    if (in_reserve || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&local_addr_), sizeof local_addr_) != 0 ||
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// With A, B, C from oldest to newest, touching A makes B the oldest and puts A after C. A new
// session has no neighbours and is not oldest_, so the unlinking leaves the list as it is.
void EpollForwarder::touch(Session& s, double now)
{
    s.last_seen = now;
    if (newest_ == &s)
        return;
    // Out of the activity list, if in it...
    if (s.older)
        s.older->newer = s.newer;
    else if (oldest_ == &s)
        oldest_ = s.newer;
    if (s.newer)
        s.newer->older = s.older;
    // ...and in again at the recent end.
    s.older = newest_;
    s.newer = nullptr;
    if (newest_)
        newest_->newer = &s;
    newest_ = &s;
    if (!oldest_)
        oldest_ = &s;
}

void EpollForwarder::close_session(Session& s)
{
    (s.older ? s.older->newer : oldest_) = s.newer;
    (s.newer ? s.newer->older : newest_) = s.older;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
    // Events already fetched for this descriptor are now skipped by loop().
    by_fd_[s.fd] = nullptr;
    // Otherwise run_ would keep a pointer to a freed session.
    if (run_.session == &s) {
        run_.session = nullptr;
        run_.size = 0;
    }
    sessions_.erase(s.remote);  // frees s
    counters_.sessions_open.set(sessions_.size());
    session_count_.store(sessions_.size(), std::memory_order_relaxed);
}

bool EpollForwarder::evict_oldest()
{
    if (!oldest_)
        return false;
    // Read before close_session() frees the session; the four bytes are copied in the order they
    // are stored.
    std::uint32_t ip = 0;
    std::memcpy(&ip, oldest_->remote.ip.data(), sizeof ip);
    counters_.record_eviction(ip, 0);  // how many its address held is not kept here
    close_session(*oldest_);
    return true;
}

// now must come from wall_now(), like last_seen. With a limit of 60, a session last seen at 100 is
// kept at 160 and closed after that. The pseudo remote's session is no exception; session_for()
// opens it again on demand.
void EpollForwarder::sweep(double now)
{
    // The activity list is ordered by last activity: the idle are at its
    // front. Written so that a NaN limit never matches.
    while (oldest_ && now - oldest_->last_seen > config_.session_idle_sec)
        close_session(*oldest_);
}

}  // namespace bench
