// Segmented sends and coalesced receives through real sockets on loopback:
// whatever runs a batch is cut into, every datagram reaches a receiver with
// coalesced receives on and one without, in order and each its own size; a
// coalesced receive is split back into its datagrams; a refused segmented
// send costs the upstream queue nothing; the kernel's refusals are errors
// the caller can name.

#include "engine/data_path/upstream_queue.hpp"
#include "engine/formats/datagram_formats.hpp"
#include "engine/io/receive_batch.hpp"
#include "engine/io/segmented_batch.hpp"
#include "engine/io/udp_offload.hpp"
#include "platform/socket_error.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking UDP socket on 127.0.0.1, closed when it goes.
struct Socket {
    explicit Socket(int type = SOCK_DGRAM)
    {
        fd = ::socket(AF_INET, type | SOCK_NONBLOCK, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        int buffer = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd = -1;
    sockaddr_in address{};
};

// Every datagram the receiver takes within two seconds until `want` came,
// through a batch of four slots, which coalesced receives may overflow. Sets
// `split` when one call gave more datagrams than the batch has slots.
std::vector<std::string> receive_all(qm::ReceiveBatch& batch, const Socket& receiver, const Socket& sender,
                                     std::size_t want, bool& split)
{
    std::vector<std::string> got;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (got.size() < want && Clock::now() < deadline) {
        std::error_code ec;
        const std::size_t n = batch.receive(receiver.fd, ec);
        if (n == 0) {
            pollfd p{receiver.fd, POLLIN, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        split = split || n > batch.capacity();
        for (std::size_t i = 0; i < n; ++i) {
            // Each datagram of a coalesced receive has its sender.
            EXPECT_EQ(batch.source_port(i), ntohs(sender.address.sin_port));
            EXPECT_EQ(batch.source_address(i), htonl(INADDR_LOOPBACK));
            got.emplace_back(batch.datagram(i));
        }
    }
    return got;
}

// Datagrams of the given sizes, each with its index in its first bytes and
// the rest a pattern of its own, so that a cut, a merge or a swap shows.
std::vector<std::string> datagrams_of(const std::vector<std::size_t>& sizes)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string d(sizes[i], static_cast<char>('a' + i % 26));
        const std::string tag = std::to_string(i) + ":";
        d.replace(0, std::min(tag.size(), d.size()), tag.substr(0, d.size()));
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<std::size_t> repeated(std::size_t size, std::size_t count)
{
    return std::vector<std::size_t>(count, size);
}

std::vector<std::size_t> joined(std::initializer_list<std::vector<std::size_t>> parts)
{
    std::vector<std::size_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct RunCase {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t messages;  // the runs the batch cuts them into
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

const RunCase RUN_CASES[] = {
    {"OneRunOfEqualSizes", repeated(100, 40), 1},
    {"TheLastOfARunShorter", joined({repeated(100, 10), {37}}), 1},
    // A shorter datagram ends its run; a longer one starts the next.
    {"MixedSizes", joined({repeated(100, 5), {60}, repeated(100, 3), {200, 200, 7}, repeated(1, 4)}), 4},
    {"LongerThanTheSegmentLimit", repeated(64, 150), 3},
    // 46 segments of 1,400 bytes fill what one IPv4 datagram can carry.
    {"LongerThanOneDatagramCarries", repeated(1400, 100), 3},
    // Too large to be a segment: each goes alone.
    {"LargerThanASegment", joined({repeated(2000, 3), repeated(100, 2)}), 4},
    {"OneDatagram", {500}, 1},
    {"EmptyDatagrams", joined({{0, 0}, repeated(10, 2)}), 3},
};

class SegmentedSend : public ::testing::TestWithParam<std::tuple<RunCase, bool>> {};

TEST_P(SegmentedSend, EveryDatagramArrivesWholeAndInOrder)
{
    const auto& [c, coalescing] = GetParam();
    Socket sender, receiver;
    if (qm::probe_segmented_sends(sender.fd) != 0)
        GTEST_SKIP() << "this kernel refuses segmented sends";
    qm::ReceiveBatch batch(4, 2048);
    if (coalescing) {
        ASSERT_EQ(qm::enable_coalesced_receives(receiver.fd), 0);
        batch.take_coalesced();
    }
    const std::vector<std::string> sent = datagrams_of(c.sizes);

    // One buffer, the datagrams end to end, as the upstream queue holds them.
    std::string arena;
    for (const auto& d : sent)
        arena += d;
    qm::SegmentedBatch out(8);
    out.reset(&receiver.address, sizeof receiver.address, true);
    std::size_t at = 0;
    for (const auto& d : sent) {
        ASSERT_TRUE(out.add(arena.data() + at, d.size()));
        at += d.size();
    }
    EXPECT_EQ(out.messages(), c.messages);
    EXPECT_EQ(out.datagrams(), sent.size());
    const auto r = out.send(sender.fd);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.messages, c.messages);
    EXPECT_EQ(r.datagrams, sent.size());

    bool split = false;
    const auto got = receive_all(batch, receiver, sender, sent.size(), split);
    EXPECT_EQ(got, sent);
    if (coalescing && c.name == std::string("OneRunOfEqualSizes")) {
        EXPECT_TRUE(split) << "the run was not taken in coalesced";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, SegmentedSend, ::testing::Combine(::testing::ValuesIn(RUN_CASES), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Coalescing" : "_Plain");
                         });

// Without segmentation every datagram is a message of its own; a batch that
// is full takes no more.
TEST(SegmentedBatchTest, PlainMessagesAndAFullBatch)
{
    const auto sent = datagrams_of(repeated(50, 6));
    Socket receiver;
    qm::SegmentedBatch out(4);
    out.reset(&receiver.address, sizeof receiver.address, false);
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(out.add(sent[i].data(), sent[i].size()));
    EXPECT_FALSE(out.add(sent[4].data(), sent[4].size()));
    EXPECT_EQ(out.messages(), 4u);
    EXPECT_EQ(out.datagrams(), 4u);

    // Segmented, the same six are one message.
    out.reset(&receiver.address, sizeof receiver.address, true);
    for (const auto& d : sent)
        ASSERT_TRUE(out.add(d.data(), d.size()));
    EXPECT_EQ(out.messages(), 1u);
}

// The kernel's answers: a UDP socket takes both offloads; a stream socket
// refuses them, with an error the figures can name.
TEST(UdpOffloadProbe, TheKernelSaysWhatItTakes)
{
    Socket udp;
    EXPECT_EQ(qm::probe_segmented_sends(udp.fd), 0);
    EXPECT_EQ(qm::enable_coalesced_receives(udp.fd), 0);
    Socket stream(SOCK_STREAM);
    EXPECT_NE(qm::probe_segmented_sends(stream.fd), 0);
    EXPECT_NE(qm::enable_coalesced_receives(stream.fd), 0);
    for (int refusal : {EIO, EINVAL, ENOPROTOOPT, EOPNOTSUPP})
        EXPECT_TRUE(qm::is_segmentation_refusal(refusal)) << refusal;
    for (int other : {EAGAIN, EMSGSIZE, ENETUNREACH, EPERM})
        EXPECT_FALSE(qm::is_segmentation_refusal(other)) << other;
}

qm::UpstreamHeader header_for(std::uint16_t port)
{
    const auto prefixes = qm::make_upstream_prefixes("tok");
    return *qm::upstream_header(prefixes, true, qm::Remote{{198, 51, 100, 7}, port});
}

// A socket that sends without UDP checksums cannot send segmented: the
// kernel refuses each such message with EINVAL. The queue then sends the
// same datagrams one per message, turns segmentation off and says why;
// nothing is lost and the order holds.
TEST(UpstreamQueueOffload, ARefusedSegmentedSendIsSentAgainPlainly)
{
    Socket sender, receiver;
    const int on = 1;
    ASSERT_EQ(::setsockopt(sender.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    qm::UpstreamQueue queue(receiver.address);
    queue.set_segmented(true);
    std::vector<std::string> payloads = datagrams_of(repeated(48, 30));
    payloads.push_back("short");
    const auto header = header_for(5000);
    for (const auto& p : payloads)
        ASSERT_TRUE(queue.push(header, p));

    const auto sent = queue.send(sender.fd);
    if (sent.segmentation_refused == 0)
        GTEST_SKIP() << "this kernel sends segmented without checksums";
    EXPECT_EQ(sent.segmentation_refused, EINVAL);
    EXPECT_EQ(sent.datagrams, payloads.size());
    EXPECT_EQ(sent.failed, 0u);
    EXPECT_FALSE(sent.would_block);
    EXPECT_FALSE(queue.segmented());
    EXPECT_TRUE(queue.empty());

    qm::ReceiveBatch batch(4, 2048);
    bool split = false;
    const auto got = receive_all(batch, receiver, sender, payloads.size(), split);
    ASSERT_EQ(got.size(), payloads.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].substr(got[i].size() - payloads[i].size()), payloads[i]) << i;
}

// The queue's figures count datagrams, whatever the messages: a run of 100
// equal frames and a shorter one go as a few messages.
TEST(UpstreamQueueOffload, FiguresCountDatagramsNotMessages)
{
    Socket sender, receiver;
    qm::UpstreamQueue queue(receiver.address);
    queue.set_segmented(qm::probe_segmented_sends(sender.fd) == 0);
    const auto header = header_for(5001);
    std::size_t payload_bytes = 0;
    for (const auto& p : datagrams_of(joined({repeated(64, 100), {10}}))) {
        ASSERT_TRUE(queue.push(header, p));
        payload_bytes += p.size();
    }
    const auto sent = queue.send(sender.fd);
    EXPECT_EQ(sent.datagrams, 101u);
    EXPECT_EQ(sent.payload_bytes, payload_bytes);
    EXPECT_EQ(sent.failed, 0u);
    if (queue.segmented())
        EXPECT_EQ(sent.messages, 2u);  // 64 segments, then the other 36 with the short one
    else
        EXPECT_EQ(sent.messages, 101u);
    qm::ReceiveBatch batch(4, 2048);
    bool split = false;
    EXPECT_EQ(receive_all(batch, receiver, sender, 101, split).size(), 101u);
}

// The relay socket reports the relay's refusals, and a socket that does
// makes its next send fail with the refusal an ICMP "port unreachable" left
// for an earlier datagram. That send carried nothing of the answer it was
// given: the answer goes again and reaches the relay.
TEST(UpstreamQueueRefusal, AnEarlierRefusalCostsNoAnswer)
{
    Socket sender, receiver;
    qm::report_refusals(sender.fd);
    sockaddr_in gone{};
    {
        Socket closed;
        gone = closed.address;
    }
    ASSERT_EQ(::sendto(sender.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&gone), sizeof gone), 1);
    pollfd pending{sender.fd, 0, 0};
    ASSERT_EQ(::poll(&pending, 1, 2000), 1);
    ASSERT_TRUE(pending.revents & POLLERR) << "no refusal came back";

    qm::UpstreamQueue queue(receiver.address);
    ASSERT_TRUE(queue.push(header_for(5002), "answer"));
    const auto sent = queue.send(sender.fd);
    EXPECT_EQ(sent.datagrams, 1u);
    EXPECT_EQ(sent.failed, 0u);
    qm::ReceiveBatch batch(4, 2048);
    bool split = false;
    const auto got = receive_all(batch, receiver, sender, 1, split);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(got[0].size() - 6), "answer");
    // The refusal itself stays for the relay's watch to read.
    EXPECT_EQ(qm::take_refusals(sender.fd, gone.sin_addr.s_addr), 1u);
}

}  // namespace
