#include "tests/common/program_process.hpp"

#include "tests/common/c_strings.hpp"
#include "tests/common/clean_env.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Names in launch.env are left out here because the constructor appends them afterwards; otherwise
// the program would get such a variable twice.
bool inherited(const std::string& name, const ProgramLaunch& launch)
{
    return !must_not_inherit(name) && !launch.env.contains(name) &&
           std::find(launch.unset.begin(), launch.unset.end(), name) == launch.unset.end();
}

}  // namespace

ProgramProcess::ProgramProcess(const ProgramLaunch& launch) : line_end_(launch.line_end)
{
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (launch.output_pipe_bytes > 0 && ::fcntl(out[0], F_SETPIPE_SZ, launch.output_pipe_bytes) < 0)
        throw std::runtime_error("cannot set the output pipe's size");

    std::vector<std::string> argv_text{launch.path};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv = c_strings(argv_text);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (inherited(entry.substr(0, entry.find('=')), launch))
            env_text.push_back(entry);
    }
    for (const auto& [name, value] : launch.env)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp = c_strings(env_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int rc = ::posix_spawn(&pid_, launch.path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) {
        ::close(in[1]);
        ::close(out_fd_);
        ::close(err_fd_);
        throw std::runtime_error("cannot start " + launch.path + ": " + std::string(std::strerror(rc)));
    }
    // Small inputs fit the pipe; the program reads them once it starts.
    if (!launch.input.empty())
        (void)!::write(in[1], launch.input.data(), launch.input.size());
    if (launch.keep_input_open)
        in_fd_ = in[1];
    else
        ::close(in[1]);
}

ProgramProcess::~ProgramProcess()
{
    // No status means the process was never reaped, so pid_ still names it; the waitpid after the
    // kill leaves no zombie.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {out_fd_, err_fd_, in_fd_})
        if (fd >= 0)
            ::close(fd);
}

void ProgramProcess::close_output()
{
    ::close(out_fd_);
    // The -1 makes poll skip this output and keeps the destructor from closing the descriptor
    // twice.
    out_fd_ = -1;
}

std::optional<std::string> ProgramProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Searches from the first line each time, so a line that an earlier call already found
        // matches again.
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return line;
        if (Clock::now() >= deadline || !pump(20ms))
            return std::nullopt;
    }
}

void ProgramProcess::signal(int signo) const
{
    ::kill(pid_, signo);
}

std::optional<int> ProgramProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!reap() && Clock::now() < deadline)
        if (!pump(20ms))
            std::this_thread::sleep_for(5ms);  // both outputs ended before the process
    if (!status_)
        return std::nullopt;
    // All the program wrote is in the pipes now; a bounded read takes it,
    // whoever else still holds them open.
    for (int i = 0; i < 10000; ++i) {
        pollfd fds[2] = {{output_held_ ? -1 : out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, 2, 0) <= 0 || !pump(0ms))
            break;
    }
    return status_;
}

bool ProgramProcess::reap()
{
    if (status_)
        return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    // A death by signal is told as shells tell it: SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::vector<std::string> ProgramProcess::lines_without_stamps() const
{
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
    std::vector<std::string> texts;
    for (const auto& line : lines()) {
        std::smatch m;
        // A line without a stamp is marked, not dropped, so a comparison with the expected texts
        // shows it.
        texts.push_back(std::regex_match(line, m, stamp) ? m[1].str() : "NO STAMP: " + line);
    }
    return texts;
}

std::vector<nlohmann::json> ProgramProcess::json_lines() const
{
    std::vector<nlohmann::json> objects;
    for (const auto& line : lines())
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

std::vector<std::string> ProgramProcess::lines() const
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only ended lines count: with "\r\n" as the line end, "a\r\nb" gives just "a", and "b" waits
    // in out_ for its end.
    for (std::size_t end; (end = out_.find(line_end_, start)) != std::string::npos; start = end + line_end_.size())
        lines.push_back(out_.substr(start, end - start));
    return lines;
}

bool ProgramProcess::pump(std::chrono::milliseconds wait)
{
    pollfd fds[2] = {{output_held_ ? -1 : out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (n <= 0)
        return true;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) {
            open = open || fds[i].fd >= 0;
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
            open = true;
        } else {
            ::close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;  // ended: poll skips negative fds
        }
    }
    return open || out_fd_ >= 0 || err_fd_ >= 0;
}

}  // namespace qm::test
