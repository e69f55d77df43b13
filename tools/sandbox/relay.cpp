#include "relay.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::sandbox {

namespace {

// Bounds the time a stop waits for the relay thread to notice it.
constexpr int POLL_INTERVAL_MS = 100;
// Datagrams read from one socket per wake-up, so one busy tunnel cannot
// starve the others.
constexpr int MAX_READS_PER_WAKE = 64;

// s_addr holds its bytes in network order, so a plain copy puts the first number of the address in
// ip[0], 127 for 127.0.0.1. Only the port has to be converted.
Remote to_remote(const sockaddr_in& addr)
{
    Remote r;
    std::memcpy(r.ip.data(), &addr.sin_addr.s_addr, 4);
    r.port = ntohs(addr.sin_port);
    return r;
}

sockaddr_in to_sockaddr(const Remote& r)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr.s_addr, r.ip.data(), 4);
    addr.sin_port = htons(r.port);
    return addr;
}

std::string text_of(const sockaddr_in& addr)
{
    const auto r = to_remote(addr);
    return r.host() + ":" + std::to_string(r.port);
}

// Both sides are in network order, so the fields compare without conversion.
bool same_address(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string errno_text()
{
    return std::strerror(errno);
}

}  // namespace

Relay::Relay(const Ip4Bytes& relay_ip, std::vector<TunnelSetup> tunnels, DownFraming downstream, EventLog& log)
    : ip_(relay_ip), downstream_(downstream), log_(log)
{
    for (auto& setup : tunnels) {
        Tunnel t;
        t.setup = std::move(setup);
        std::string error;
        t.fd = bind_socket(relay_ip, t.setup.public_port, error);
        if (t.fd < 0) {
            // A constructor that throws runs no destructor: close what is open.
            for (auto& owned : tunnels_)
                ::close(owned.fd);
            throw std::runtime_error(error);
        }
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(t.fd, reinterpret_cast<sockaddr*>(&addr), &len);
        t.setup.public_port = ntohs(addr.sin_port);
        tunnels_.push_back(t);
    }
}

int Relay::bind_socket(const Ip4Bytes& ip, std::uint16_t port, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot create a UDP socket: " + errno_text();
        return -1;
    }
    const auto addr = to_sockaddr(Remote{ip, port});
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = "cannot bind UDP " + text_of(addr) + ": " + errno_text();
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string Relay::move_to(const Ip4Bytes& ip)
{
    std::vector<int> fds;
    std::string error;
    for (const auto& t : tunnels_) {
        const int fd = bind_socket(ip, t.setup.public_port, error);
        if (fd < 0) {
            for (int bound : fds)
                ::close(bound);
            return error;
        }
        fds.push_back(fd);
    }
    std::unique_lock lock(move_mutex_);
    moved_.wait(lock, [this] { return !moved_fds_; });  // one move at a time
    if (!running_) {
        for (std::size_t i = 0; i < tunnels_.size(); ++i) {
            ::close(tunnels_[i].fd);
            tunnels_[i].fd = fds[i];
        }
        ip_ = ip;
        return {};
    }
    moved_fds_ = std::move(fds);
    moved_ip_ = ip;
    // The relay thread takes them up within one poll interval.
    moved_.wait(lock, [this] { return !moved_fds_; });
    return {};
}

std::string Relay::ip_text() const
{
    std::lock_guard lock(move_mutex_);
    return Remote{ip_, 0}.host();
}

void Relay::take_moved_sockets(std::vector<pollfd>& fds)
{
    std::lock_guard lock(move_mutex_);
    if (!moved_fds_)
        return;
    for (std::size_t i = 0; i < tunnels_.size(); ++i) {
        ::close(tunnels_[i].fd);
        tunnels_[i].fd = (*moved_fds_)[i];
        fds[i].fd = tunnels_[i].fd;
    }
    ip_ = *moved_ip_;
    moved_fds_.reset();
    moved_ip_.reset();
    moved_.notify_all();
}

Relay::~Relay()
{
    // The thread must be gone before the sockets close, or it could go on using a descriptor
    // number that the system has given to something else.
    stop();
    for (auto& t : tunnels_)
        ::close(t.fd);
}

std::vector<TunnelSetup> Relay::tunnels() const
{
    std::vector<TunnelSetup> out;
    for (const auto& t : tunnels_)
        out.push_back(t.setup);
    return out;
}

void Relay::start()
{
    {
        std::lock_guard lock(move_mutex_);
        running_ = true;
    }
    thread_ = std::thread([this] { thread_main(); });
}

// May be called again, as the destructor does after main's own call: once joined, the thread is no
// longer joinable.
void Relay::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

void Relay::thread_main()
{
    std::vector<pollfd> fds;
    for (const auto& t : tunnels_)
        fds.push_back({t.fd, POLLIN, 0});
    std::string buffer(MAX_DATAGRAM, '\0');

    while (!stopping_) {
        take_moved_sockets(fds);
        if (::poll(fds.data(), fds.size(), POLL_INTERVAL_MS) <= 0)
            continue;  // time-out, or a signal: look at the flag again
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            for (int n = 0; n < MAX_READS_PER_WAKE; ++n) {
                sockaddr_in from{};
                socklen_t from_len = sizeof from;
                const auto got = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &from_len);
                if (got < 0)
                    break;
                on_datagram(tunnels_[i], std::string_view(buffer.data(), got), from);
            }
        }
    }
    // A move asked for meanwhile is taken up still, so that no caller waits.
    take_moved_sockets(fds);
    std::lock_guard lock(move_mutex_);
    running_ = false;
}

void Relay::on_datagram(Tunnel& t, std::string_view data, const sockaddr_in& from)
{
    const bool from_client = t.client && same_address(*t.client, from);

    // A HELLO with the tunnel's token makes its source the client, from
    // wherever it comes: a new run of the client has a new socket.
    if (data.starts_with(HELLO_PREFIX)) {
        if (data.substr(HELLO_PREFIX.size()) != t.setup.token)
            return drop(t, from, "hello with unknown token", data.size());
        t.client = from;
        log_.record({{"t", "hello"},
                     {"token", t.setup.token},
                     {"tunnel", t.setup.public_port},
                     {"from", text_of(from)},
                     {"new_client", !from_client},
                     {"relay", ip_text()}});
        return;
    }
    if (from_client)
        return on_client_frame(t, data, from);

    // Anyone else is a remote peer of the tunnel.
    t.last_remote = from;
    if (!t.client)
        return drop(t, from, "no client yet", data.size());
    send_down(t, from, data);
}

void Relay::on_client_frame(Tunnel& t, std::string_view data, const sockaddr_in& from)
{
    const auto frame = unframe_upstream(data, t.setup.token);
    switch (frame.kind) {
    case Upstream::Kind::v2:
        // The pseudo remote stands for traffic that came without an address
        // (v1 or unframed downstream): answer the last peer, as v1 does.
        if (frame.remote == pseudo_remote)
            return send_up(t, 2, t.last_remote, frame.payload);
        return send_up(t, 2, to_sockaddr(frame.remote), frame.payload);
    case Upstream::Kind::v1: return send_up(t, 1, t.last_remote, frame.payload);
    case Upstream::Kind::short_v2: return drop(t, from, "short v2 frame", data.size());
    case Upstream::Kind::unknown_token: return drop(t, from, "frame with unknown token", data.size());
    case Upstream::Kind::unframed: break;
    }
    drop(t, from, "unframed datagram from client", data.size());
}

void Relay::send_up(Tunnel& t, int version, std::optional<sockaddr_in> to, std::string_view payload)
{
    // Holds a value here: on_datagram passes on client frames only after matching the sender with
    // t.client.
    const auto& client = *t.client;
    if (!to)
        return drop(t, client, "no remote peer to reply to", payload.size());
    // The sandbox talks to loopback only, whatever address a frame names.
    if (to_remote(*to).ip[0] != 127)
        return drop(t, client, "remote outside loopback: " + text_of(*to), payload.size());
    // Sent from the tunnel's own socket, so the peer sees the public port and its answer returns
    // to this tunnel. With MSG_DONTWAIT a full send buffer becomes a logged drop instead of
    // holding up every tunnel.
    if (::sendto(t.fd, payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*to),
                 sizeof *to) < 0)
        return drop(t, client, "send to remote failed: " + errno_text(), payload.size());
    log_.record({{"t", "up"},
                 {"v", version},
                 {"tunnel", t.setup.public_port},
                 {"remote", text_of(*to)},
                 {"len", payload.size()}});
}

void Relay::send_down(Tunnel& t, const sockaddr_in& remote, std::string_view payload)
{
    std::string frame;
    const char* framing = "raw";
    if (downstream_ == DownFraming::v2) {
        // Only v2 puts the peer's address between prefix and payload, so the client can name that
        // peer in its reply. v1 sends a bare prefix, raw the payload alone.
        const auto six = pack_remote(to_remote(remote));
        frame.append(DOWN2_PREFIX).append(reinterpret_cast<const char*>(six.data()), six.size());
        framing = "v2";
    } else if (downstream_ == DownFraming::v1) {
        frame.append(DOWN_PREFIX);
        framing = "v1";
    }
    frame.append(payload);

    const auto& client = *t.client;
    if (::sendto(t.fd, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&client),
                 sizeof client) < 0)
        return drop(t, remote, "send to client failed: " + errno_text(), payload.size());
    // len leaves out the framing: 5 bytes from a peer are logged as 5 whichever framing is set.
    log_.record({{"t", "down"},
                 {"framing", framing},
                 {"tunnel", t.setup.public_port},
                 {"remote", text_of(remote)},
                 {"len", payload.size()}});
}

// Only writes the event; the sender gets no answer, so the log is where a test sees the loss.
void Relay::drop(const Tunnel& t, const sockaddr_in& from, std::string_view reason, std::size_t len)
{
    log_.record(
        {{"t", "drop"}, {"tunnel", t.setup.public_port}, {"from", text_of(from)}, {"reason", reason}, {"len", len}});
}

}  // namespace qm::sandbox
