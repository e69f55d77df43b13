// The allow and deny lists on the data path, against a real local UDP
// service on loopback: a refused remote gets no session and none of its
// datagrams reaches the service; a new filter closes the sessions it refuses.
// The relay socket takes datagrams in the order they were sent, so a refused
// datagram sent before an admitted one would reach the service first: the
// first datagram the service sees shows that none of the refused went through.

#include "engine/data_path/data_path.hpp"
#include "settings/peer_lists.hpp"
#include "tests/engine/data_path_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::data_path_test {
namespace {

class DataPathListsTest : public UnderEachWaits, public Harness {};

// A datagram from the relay, for a remote or (v1 framing) without one.
std::string from(const Remote& remote, const std::string& payload)
{
    return remote == pseudo_remote ? std::string(DOWN_PREFIX) + payload : v2(remote, payload);
}

TEST_P(DataPathListsTest, RefusedRemotesNeverReachTheLocalServiceAndAreCounted)
{
    const struct {
        const char* name;
        const char* allow;
        const char* deny;
        std::vector<Remote> refused;
        std::vector<Remote> admitted;
    } cases[] = {
        {"a denied address", "", "198.51.100.1", {R1}, {R2}},
        {"outside an allow list", "198.51.100.2/32", "", {R1}, {R2}},
        {"denied inside an allow list", "198.51.100.0/24", "198.51.100.1", {R1}, {R2}},
        // Datagrams without a remote address are not the lists' to refuse.
        {"all denied but the pseudo remote", "", "0.0.0.0/0", {R1, R2}, {pseudo_remote}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Options o;
        o.peer_lists = peer_lists_from(c.allow, c.deny);
        h.start(o);
        for (const Remote& remote : c.refused)
            for (int i = 0; i < 3; ++i)
                h.down(from(remote, "refused " + std::to_string(i)));
        for (const Remote& remote : c.admitted)
            h.down(from(remote, "admitted " + remote.host()));

        for (const Remote& remote : c.admitted) {
            const auto got = h.service_.receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->data, "admitted " + remote.host());
        }
        const std::uint64_t refused = 3 * c.refused.size();
        EXPECT_TRUE(h.eventually([&] { return h.figures().dropped_denied == refused; }))
            << h.figures().dropped_denied << " of " << refused;
        for (const Remote& remote : c.refused)
            EXPECT_FALSE(h.has_session(remote)) << remote.host();
        const TrafficFigures f = h.figures();
        EXPECT_EQ(f.to_local_datagrams, c.admitted.size());
        EXPECT_EQ(f.dropped(), refused);
        // The pseudo remote's session and the admitted ones, no more.
        EXPECT_EQ(h.sessions(), 1 + (c.admitted == std::vector{pseudo_remote} ? 0 : c.admitted.size()));
    }
}

TEST_P(DataPathListsTest, ANewFilterClosesTheSessionsItRefusesAndDropsTheirLaterDatagrams)
{
    start();
    for (const Remote& remote : {R1, R2}) {
        down(v2(remote, "hello from " + remote.host()));
        const auto got = service_.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, "hello from " + remote.host());
    }
    ASSERT_TRUE(has_session(R1));
    const auto r2_session = session_endpoint(R2);

    on_loop([this] { path_->set_peer_filter(PeerFilter(peer_lists_from(std::nullopt, "198.51.100.1"))); });
    EXPECT_FALSE(has_session(R1));
    EXPECT_TRUE(has_session(R2));
    EXPECT_EQ(figures().sessions_open, 2u);  // the pseudo remote's and R2's

    // R1's later datagram is refused; R2's session is the one it had.
    down(v2(R1, "late from R1"));
    down(v2(R2, "more from R2"));
    const auto got = service_.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "more from R2");
    EXPECT_EQ(got->from.port(), r2_session.port());
    EXPECT_TRUE(eventually([&] { return figures().dropped_denied == 1; })) << figures().dropped_denied;
    EXPECT_FALSE(has_session(R1));

    // Lifting the lists lets R1 in again, in a session of its own.
    on_loop([this] { path_->set_peer_filter(PeerFilter()); });
    down(v2(R1, "back"));
    const auto back = service_.receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, "back");
    EXPECT_TRUE(has_session(R1));
}

INSTANTIATE_TEST_SUITE_P(Paths, DataPathListsTest, EACH_PATH, path_param_name);

}  // namespace
}  // namespace qm::data_path_test
