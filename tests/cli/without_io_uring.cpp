// without_io_uring PROGRAM [ARGS...]: runs PROGRAM with the io_uring system
// calls refused (EPERM), as a container's or a service manager's system call
// filter refuses them. Everything else is allowed.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#define QM_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define QM_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no audit architecture for this machine"
#endif

// On success execv replaces this process, so the exit code is PROGRAM's own; 2 means bad usage or
// no filter, 127 that PROGRAM could not be run.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: without_io_uring PROGRAM [ARGS...]\n");
        return 2;
    }
    // The architecture is tested first because call numbers differ between machines. Jump counts
    // are statements to skip: the three io_uring tests skip 3, 2 and 1 and so land on the same
    // last return, and a call added among them shifts the counts before it.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, QM_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process, so it is set
    // first. The filter outlives execv.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "without_io_uring: cannot install the filter: %s\n", std::strerror(errno));
        return 2;
    }
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "without_io_uring: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
