// The data path's UDP offloads toward and from the relay, against real
// sockets on loopback, on every backend: a burst of answers reaches the relay
// whole and in order whether segmented sends are on, off or refused by the
// kernel (and the figures say which); runs the relay sends segmented reach
// the local service whole, each datagram of a run checked for its sender.

#include "engine/io/segmented_batch.hpp"
#include "tests/engine/data_path_harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::data_path_test;

namespace {

struct OffloadCase {
    const char* name;
    bool offload;               // QM_UDP_OFFLOAD auto (true) or off
    bool refuse_segments;       // the relay socket sends without checksums: the kernel refuses segmented sends
    UdpOffloadFigures figures;  // what the figures say once the burst went
};

const OffloadCase OFFLOAD_CASES[] = {
    {"On", true, false, {false, 0, 0}},
    {"Off", false, false, {true, 0, 0}},
    {"SendsRefused", true, true, {false, EINVAL, 0}},
};

struct OffloadParam {
    OffloadCase offload;
    PathUnderTest path;
};

std::string path_name(const PathUnderTest& path)
{
    return path.backend == DataPathBackend::io_uring ? "io_uring" : waits_name(path.waits);
}

void PrintTo(const OffloadParam& p, std::ostream* os)
{
    *os << p.offload.name << "/" << path_name(p.path);
}

class DataPathOffload : public ::testing::TestWithParam<OffloadParam>, public Harness {
protected:
    void SetUp() override
    {
        if (GetParam().path.backend == DataPathBackend::io_uring && !io_uring_refusal().empty())
            GTEST_SKIP() << "no io_uring here: " << io_uring_refusal();
    }

    void start_path()
    {
        const OffloadCase& c = GetParam().offload;
        Options o;
        o.waits = GetParam().path.waits;
        o.backend = GetParam().path.backend;
        o.udp_offload = c.offload;
        if (c.refuse_segments)
            o.prepare_relay = [](native_socket fd) {
                const int on = 1;
                ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
            };
        start(o);
    }
};

std::string numbered(std::size_t i, std::size_t size)
{
    std::string s(size, static_cast<char>('a' + i % 26));
    const std::string tag = std::to_string(i) + ":";
    s.replace(0, tag.size(), tag);
    return s;
}

// The local service answers in a burst (all of it waiting before the path
// reads any, so the path queues runs of them): every answer reaches the relay
// framed, in order, once; a refused segmented send is sent again plainly.
TEST_P(DataPathOffload, ABurstOfAnswersReachesTheRelayInOrder)
{
    start_path();
    down(v2(R1, "hi"));
    const auto first = service_.receive();
    ASSERT_TRUE(first);
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < 100; ++i)
        answers.push_back(numbered(i, i == 40 ? 10 : 30));  // two runs, the first ending shorter
    on_loop([&] {
        for (const auto& a : answers)
            reply(*first, a);
    });
    for (const auto& a : answers)
        ASSERT_EQ(relay_.next_frame(), up_v2("tok", R1, a));
    EXPECT_FALSE(relay_.receive_frame(200ms)) << "more frames than answers";
    const TrafficFigures f = figures();
    EXPECT_EQ(f.to_relay_datagrams, answers.size());
    EXPECT_EQ(f.dropped(), 0u);
    EXPECT_EQ(f.udp_offload, GetParam().offload.figures);
}

// A socket on 127.0.0.1 (the relay's address) or elsewhere that sends runs of
// equal-size frames as segmented sends.
struct SegmentedSender {
    explicit SegmentedSender(const char* address)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SegmentedSender() { ::close(fd); }

    // Sends the frames, end to end in one buffer, in runs; true when all went.
    bool send(const std::vector<std::string>& frames, const udp::endpoint& to)
    {
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dest.sin_port = htons(to.port());
        std::string arena;
        for (const auto& f : frames)
            arena += f;
        SegmentedBatch batch(8);
        batch.reset(&dest, sizeof dest, true);
        std::size_t at = 0;
        for (const auto& f : frames) {
            if (!batch.add(arena.data() + at, f.size()))
                return false;
            at += f.size();
        }
        return batch.send(fd).datagrams == frames.size();
    }

    int fd = -1;
    bool bound = false;
};

// What the relay sends in segmented runs, coalesced on the relay socket where
// the path takes coalesced receives, reaches each session's local socket whole
// and in order: more datagrams for one session than a batch has slots, runs
// that alternate between sessions. A stranger's run is dropped datagram by
// datagram.
TEST_P(DataPathOffload, SegmentedRunsFromTheRelayReachTheLocalServiceWhole)
{
    start_path();
    SegmentedSender relay_side("127.0.0.1"), stranger("127.0.0.2");
    ASSERT_TRUE(relay_side.bound);
    ASSERT_TRUE(stranger.bound);
    std::vector<std::string> frames;
    std::map<std::string, std::vector<std::string>> expected;  // by remote, in order
    auto add = [&](const Remote& remote, std::size_t i) {
        frames.push_back(v2(remote, numbered(i, 40)));
        expected[remote == R1 ? "R1" : "R2"].push_back(numbered(i, 40));
    };
    for (std::size_t i = 0; i < 100; ++i)
        add(R1, i);
    for (std::size_t i = 100; i < 120; ++i)
        add(i % 2 ? R2 : R1, i);
    std::vector<std::string> foreign;
    for (std::size_t i = 0; i < 30; ++i)
        foreign.push_back(v2(R2, numbered(i, 40)));

    // Sent while the loop is held, so one receive finds all of it.
    bool sent = false;
    on_loop([&] { sent = stranger.send(foreign, path_endpoint()) && relay_side.send(frames, path_endpoint()); });
    ASSERT_TRUE(sent);

    std::map<std::uint16_t, std::vector<std::string>> got;  // by session port
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const auto r = service_.receive();
        ASSERT_TRUE(r) << "after " << n;
        got[r->from.port()].push_back(r->data);
    }
    EXPECT_FALSE(service_.receive(200ms));
    EXPECT_EQ(got[session_endpoint(R1).port()], expected["R1"]);
    EXPECT_EQ(got[session_endpoint(R2).port()], expected["R2"]);
    const TrafficFigures f = figures();
    EXPECT_EQ(f.to_local_datagrams, frames.size());
    EXPECT_EQ(f.dropped_foreign, foreign.size());
    EXPECT_EQ(f.dropped_malformed, 0u);
}

std::vector<OffloadParam> every_case()
{
    std::vector<OffloadParam> out;
    for (const auto& c : OFFLOAD_CASES)
        for (const PathUnderTest path : {PathUnderTest{SessionWaits::readiness_set, DataPathBackend::epoll},
                                         PathUnderTest{SessionWaits::per_socket, DataPathBackend::epoll},
                                         PathUnderTest{SessionWaits::per_socket, DataPathBackend::io_uring}})
            out.push_back({c, path});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Offload, DataPathOffload, ::testing::ValuesIn(every_case()), [](const auto& info) {
    return std::string(info.param.offload.name) + "_" + path_name(info.param.path);
});

}  // namespace
