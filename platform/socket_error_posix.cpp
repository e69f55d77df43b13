/*
 * Puts errno values into asio's system category, so they compare equal to asio's own error
 * constants. On Linux it also counts ICMP refusals from a socket's error queue: report_refusals()
 * has to come first, because the kernel queues none without that option. Elsewhere the count is
 * zero.
 */
#include "platform/socket_error.hpp"

#include <asio/error.hpp>

#include <cerrno>
#include <cstring>
#include <netdb.h>

#ifdef __linux__
#include <linux/errqueue.h>
#include <sys/uio.h>
#endif

namespace qm {

std::error_code last_socket_error()
{
    // Later calls may overwrite errno, so this has to be asked right after the failed one.
    return {errno, asio::system_category()};
}

std::string error_text(const std::error_code& ec)
{
    return ec.message();
}

std::string lookup_error_text(int error)
{
    // EAI_SYSTEM: the system call's own error says more.
    if (error == EAI_SYSTEM)
        return std::error_code(errno, std::generic_category()).message();
    return ::gai_strerror(error);
}

bool is_refused(const std::error_code& ec)
{
    return ec == asio::error::connection_refused;
}

void ignore_refusals(native_socket) {}

#ifdef __linux__

void report_refusals(native_socket fd)
{
    const int on = 1;
    // A socket that refuses the option leaves the refusals unseen, as before.
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

std::size_t take_refusals(native_socket fd, std::uint32_t to)
{
    // Bounded per call; what is left waits for the next one.
    constexpr int MOST_PER_CALL = 256;
    std::size_t refused = 0;
    for (int i = 0; i < MOST_PER_CALL; ++i) {
        sockaddr_in destination{};
        char byte = 0;
        // One byte is enough: the datagram's payload is cut short, and only its address and
        // control data are used.
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[256];
        // Built afresh each turn, since recvmsg overwrites the name and control lengths.
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Each call removes one entry, counted or not; an empty queue fails with EAGAIN and ends
        // the loop. Two refusals for `to` and one for another address give 2.
        if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
                continue;
            sock_extended_err error{};
            // Copied out because CMSG_DATA need not be aligned for the struct.
            std::memcpy(&error, CMSG_DATA(c), sizeof error);
            // The name is where the refused datagram went.
            if (error.ee_origin == SO_EE_ORIGIN_ICMP && error.ee_errno == ECONNREFUSED &&
                destination.sin_family == AF_INET && destination.sin_addr.s_addr == to)
                ++refused;
        }
    }
    return refused;
}

#else

void report_refusals(native_socket) {}

std::size_t take_refusals(native_socket, std::uint32_t)
{
    return 0;
}

#endif

}  // namespace qm
