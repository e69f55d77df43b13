/*
 * Starts qm-sandbox with two pipes, waits for its first line and ends it again. The constructor
 * creates the pipes, spawn() hands the child its ends and closes them here, and read_line() waits
 * for the line that fills ready_. The write end of the child's standard input stays open for the
 * object's life, because closing it in stop() is the request to exit. A constructor that fails
 * releases the descriptors and the child itself, as no destructor follows.
 */
#include "tests/common/sandbox_process.hpp"

// The sandbox as a child process of the test: its READY line through a pipe
// from its standard output, its end through the end of its standard input.

#include "tests/common/c_strings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads one line from `fd` within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout)
{
    // One deadline for the whole line, so output that trickles in byte by byte does not extend the
    // wait.
    const auto deadline = Clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("qm-sandbox: no READY line in time");
        pollfd p{fd, POLLIN, 0};
        // A time-out and an interrupted poll both go round again, where the deadline check decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        // A child that has gone shows up here as end of file: poll reports the hang-up and read
        // returns 0. The text read so far goes into the message.
        if (n <= 0)
            throw std::runtime_error("qm-sandbox ended before READY: " + line);
        if (c == '\n')
            return line;
        line += c;
    }
}

}  // namespace

SandboxProcess::SandboxProcess(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    int in[2];
    int out[2];
    // Close-on-exec keeps the original descriptors out of the child. Otherwise it would hold the
    // write end of its own standard input and never see that input end. The copies dup2 makes on
    // descriptors 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    stdin_fd_ = in[1];
    try {
        // spawn() closes in[0] and out[1] whether it succeeds or throws, so the handler closes
        // just the other two.
        spawn(args, in[0], out[1]);
    } catch (...) {
        ::close(out[0]);
        ::close(stdin_fd_);
        throw;
    }

    std::string line;
    try {
        line = read_line(out[0], timeout);
    } catch (...) {
        ::close(out[0]);
        ::close(stdin_fd_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
    ::close(out[0]);  // the sandbox writes nothing more to it

    const auto ready = parse_ready_line(line);
    if (!ready) {
        stop();
        throw std::runtime_error("qm-sandbox: unexpected first line: " + line);
    }
    ready_ = *ready;
}

void SandboxProcess::spawn(const std::vector<std::string>& args, int stdin_read, int stdout_write)
{
    std::vector<std::string> argv_text{QM_SANDBOX_PATH, "--http-port", "0", "--exit-on-stdin-eof"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = c_strings(argv_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdout_write, STDOUT_FILENO);
    // posix_spawn returns the error number instead of setting errno, which is why rc goes to
    // strerror. The parent's copies of the child's ends are closed next; with the write end still
    // open here, read_line would not see the end of file when the child dies.
    const int rc = ::posix_spawn(&pid_, QM_SANDBOX_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(stdin_read);
    ::close(stdout_write);
    if (rc != 0)
        throw std::runtime_error("cannot start qm-sandbox: " + std::string(std::strerror(rc)));
}

SandboxProcess::~SandboxProcess()
{
    stop();
}

void SandboxProcess::stop()
{
    if (stdin_fd_ >= 0)
        ::close(stdin_fd_);  // --exit-on-stdin-eof
    stdin_fd_ = -1;
    // Also keeps -1 away from the calls below, where kill would signal every process it may and
    // waitpid would reap any child.
    if (pid_ <= 0)
        return;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        // WNOHANG returns at once, with 0 while the child still runs, so the loop can look every
        // 10 ms for up to 10 s before it turns to SIGTERM.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace qm::test
