// The message headers that every batched receive and send is built from,
// through real sockets on loopback: what one side sends with headers from
// set_message() is what the other side's headers take in, addressed or
// connected, and the sender's address comes back where a receive asks.

#include "engine/io/message_headers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Owns one bound UDP socket and remembers its address, which serves as the destination for sends
// and as the expected source on receipt.
struct Socket {
    Socket()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed sin_port asks the kernel for any free port, and getsockname() then tells
        // which one it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
        // The socket blocks, so this two-second limit turns a lost datagram into a failed receive
        // instead of a test that hangs.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Socket() { ::close(fd); }
    int fd = -1;
    sockaddr_in bound{};
};

struct HeaderCase {
    const char* name;
    bool connected;  // the sender is connected: its headers carry no address
    std::vector<std::string> datagrams;
};

class MessageHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(MessageHeaders, WhatIsSentIsWhatIsReceived)
{
    const HeaderCase& c = GetParam();
    Socket sender, receiver;
    if (c.connected) {
        // After this the kernel supplies the destination, which is why the connected branch below
        // passes no address.
        ASSERT_EQ(::connect(sender.fd, reinterpret_cast<sockaddr*>(&receiver.bound), sizeof receiver.bound), 0);
    }
    std::vector<std::string> datagrams = c.datagrams;
    const std::size_t n = datagrams.size();

    std::vector<mmsghdr> out(n);
    // A message header refers to its iovec by address. Both vectors get their full size up front
    // and are not resized, or the headers would point at freed memory.
    std::vector<iovec> out_slots(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string& d = datagrams[i];
        if (c.connected)
            qm::set_message(out[i], out_slots[i], d.data(), d.size());
        else
            qm::set_message(out[i], out_slots[i], d.data(), d.size(), &receiver.bound, sizeof receiver.bound);
    }
    // sendmmsg() returns the number of messages sent, not bytes, so the empty datagram counts as
    // one too.
    ASSERT_EQ(::sendmmsg(sender.fd, out.data(), static_cast<unsigned>(n), 0), static_cast<int>(n));

    std::vector<std::array<char, 256>> buffers(n);
    std::vector<sockaddr_in6> sources(n);
    std::vector<mmsghdr> in(n);
    std::vector<iovec> in_slots(n);
    for (std::size_t i = 0; i < n; ++i)
        qm::set_message(in[i], in_slots[i], buffers[i].data(), buffers[i].size(), &sources[i], sizeof sources[i]);
    // MSG_WAITFORONE blocks for the first datagram only and then takes what is already queued. One
    // call is expected to return all n, since they were sent over loopback before it began.
    ASSERT_EQ(::recvmmsg(receiver.fd, in.data(), static_cast<unsigned>(n), MSG_WAITFORONE, nullptr),
              static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // The kernel writes each datagram's size into msg_len. For the empty one it is 0, and the
        // string built from it is empty.
        EXPECT_EQ(std::string(buffers[i].data(), in[i].msg_len), c.datagrams[i]) << i;
        sockaddr_in from{};
        std::memcpy(&from, &sources[i], sizeof from);
        EXPECT_EQ(from.sin_family, AF_INET) << i;
        // Both ports are in network byte order, so they are compared without conversion.
        EXPECT_EQ(from.sin_port, sender.bound.sin_port) << i;
        // The kernel sets MSG_TRUNC when a datagram did not fit its buffer. The longest here is
        // 200 bytes against 256, so the flag must stay clear.
        EXPECT_EQ(in[i].msg_hdr.msg_flags & MSG_TRUNC, 0) << i;
    }
}

// The two cases cover both forms of set_message(), with a destination address and without one.
INSTANTIATE_TEST_SUITE_P(Table, MessageHeaders,
                         ::testing::Values(HeaderCase{"addressed", false, {"one", "", "three"}},
                                           HeaderCase{"connected", true, {"a", std::string(200, 'b')}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
