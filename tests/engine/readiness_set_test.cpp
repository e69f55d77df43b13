// The readiness set against real sockets on loopback: a socket is reported
// with its key while datagrams wait on it (level-triggered: also after a
// drain that left some), never after it was removed, and the set's wait
// wakes the loop when a datagram arrives.

#include "engine/data_path/readiness/readiness_set.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <set>

using namespace std::chrono_literals;

namespace {

struct Socket {
    Socket()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    }
    ~Socket() { ::close(fd); }
    void send_to(const Socket& to, int count = 1) const
    {
        for (int i = 0; i < count; ++i)
            ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to.bound), sizeof to.bound);
    }
    bool take_one() const
    {
        char byte;
        return ::recv(fd, &byte, 1, 0) == 1;
    }
    int fd = -1;
    sockaddr_in bound{};
};

std::set<void*> ready(qm::ReadinessSet& set)
{
    std::array<void*, 16> keys{};
    const std::size_t n = set.take_ready(keys);
    return std::set<void*>(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(ReadinessSet, ReportsWhatWaitsUntilDrainedOrRemoved)
{
    if (!qm::ReadinessSet::available())
        GTEST_SKIP() << "no readiness set on this platform";
    asio::io_context io;
    qm::ReadinessSet set(io.get_executor());
    Socket a, b, c, sender;
    int ka = 0, kb = 0, kc = 0;
    std::error_code ec;
    ASSERT_TRUE(set.add(a.fd, &ka, ec)) << ec.message();
    ASSERT_TRUE(set.add(b.fd, &kb, ec)) << ec.message();
    ASSERT_TRUE(set.add(c.fd, &kc, ec)) << ec.message();
    EXPECT_EQ(ready(set), std::set<void*>{});

    sender.send_to(a, 2);
    sender.send_to(b);
    EXPECT_EQ(ready(set), (std::set<void*>{&ka, &kb}));
    // Level-triggered: reported again, with nothing taken, and after a
    // drain that left a datagram behind; not once drained.
    EXPECT_EQ(ready(set), (std::set<void*>{&ka, &kb}));
    ASSERT_TRUE(a.take_one());
    ASSERT_TRUE(b.take_one());
    EXPECT_EQ(ready(set), (std::set<void*>{&ka}));
    // Removed with a datagram waiting: never reported again.
    set.remove(a.fd);
    EXPECT_EQ(ready(set), std::set<void*>{});

    // The wait wakes when a datagram arrives.
    bool woke = false;
    set.async_wait([&](std::error_code e) { woke = !e; });
    io.run_for(50ms);
    EXPECT_FALSE(woke);
    sender.send_to(c);
    io.restart();
    for (int i = 0; i < 100 && !woke; ++i)
        io.run_for(20ms);
    EXPECT_TRUE(woke);
    EXPECT_EQ(ready(set), (std::set<void*>{&kc}));

    // A wait started while a socket is ready ends at once, though the
    // wake for its datagram was taken already: a drain may stop with
    // datagrams left and wait.
    sender.send_to(c);
    woke = false;
    set.async_wait([&](std::error_code e) { woke = !e; });
    io.restart();
    for (int i = 0; i < 100 && !woke; ++i)
        io.run_for(20ms);
    ASSERT_TRUE(woke);
    ASSERT_TRUE(c.take_one());
    woke = false;
    set.async_wait([&](std::error_code e) { woke = !e; });
    io.restart();
    io.run_for(50ms);
    EXPECT_TRUE(woke);
    ASSERT_TRUE(c.take_one());

    // Drained: the wait goes on, until the set is closed, which abandons it
    // with an error.
    woke = false;
    std::error_code abandoned;
    set.async_wait([&](std::error_code e) {
        woke = !e;
        abandoned = e;
    });
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(woke) << "drained, yet the wait ended";
    set.close();
    io.restart();
    io.run_for(50ms);
    EXPECT_TRUE(abandoned);
}

}  // namespace
