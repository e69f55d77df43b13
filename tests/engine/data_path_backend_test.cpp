// The data path's backend choice: io_uring when asked for and to be had,
// epoll otherwise, and what the path says about it.

#include "data_path_harness.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qm::data_path_test {
namespace {

// Refuses io_uring_setup with `error` in this process from here on, as a
// system call filter of the service manager or a container would.
bool refuse_io_uring_setup(int error)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

struct RefusalCase {
    const char* name;
    int error;
    const char* note;
};

class RefusedRing : public ::testing::TestWithParam<RefusalCase> {};

// In a child process (the filter cannot be taken back): the ring is refused,
// the path runs on epoll, says so and why, and carries traffic as usual.
TEST_P(RefusedRing, FallsBackToEpollAndSaysWhy)
{
    const RefusalCase& c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!refuse_io_uring_setup(c.error))
                std::_Exit(2);
            backend_under_test() = DataPathBackend::io_uring;
            int failures = 0;
            {
                Harness h;
                h.start();
                if (h.path_->backend() != DataPathBackend::epoll)
                    ++failures;
                if (h.path_->backend_note() != c.note)
                    ++failures;
                h.down("QMD|through");
                auto r = h.service_.receive();
                if (!r || r->data != "through")
                    ++failures;
            }
            std::_Exit(failures == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedRing,
                         ::testing::Values(RefusalCase{"eperm", EPERM, "io_uring_setup: Operation not permitted"},
                                           RefusalCase{"enosys", ENOSYS, "io_uring_setup: Function not implemented"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Asked for nothing, the path is on epoll and has nothing to say.
TEST(DataPathBackend, EpollByDefault)
{
    Harness h;
    h.start();
    EXPECT_EQ(h.path_->backend(), DataPathBackend::epoll);
    EXPECT_EQ(h.path_->backend_note(), "");
}

}  // namespace
}  // namespace qm::data_path_test
