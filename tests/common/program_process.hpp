#pragma once

// A program as a user runs it, for the tests: a child process with its own
// environment, its standard input written by the test and its standard
// output and error read through pipes. Linux only (posix_spawn, poll).

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

struct ProgramLaunch {
    std::string path;
    std::vector<std::string> args;  // without the program's own name
    // The environment is the test's without the variables clean_env.hpp
    // keeps from every test, without `unset` and without the names in `env`,
    // plus `env`.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string input;             // standard input, small enough for a pipe
    bool keep_input_open = false;  // true: standard input does not end
    // How the program ends its lines: "\r\n" for a Windows console program.
    std::string line_end = "\n";
    // Set: standard output's pipe holds only this many bytes (Linux rounds
    // it up to a page), so that a reader that stops reading blocks the
    // program's writes soon.
    int output_pipe_bytes = 0;
};

class ProgramProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    explicit ProgramProcess(const ProgramLaunch& launch);
    ~ProgramProcess();  // kills the program when it is still running
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    // Closes the reading end of standard output, as `| head -1` does.
    void close_output();
    // While held, standard output is not read (a paused pager); standard
    // error still is. Released, the waits read it again.
    void hold_output(bool held) { output_held_ = held; }

    // Reads standard output until a line contains `text`; that line.
    std::optional<std::string> wait_for_line(const std::string& text, std::chrono::milliseconds timeout);

    void signal(int signo) const;

    // Reads both outputs until the program has ended, reaps it and reads
    // what it left in them; its exit code, or 128 + the signal that ended it;
    // nothing when it did not end in time. (A process the program started,
    // such as wine's server, may keep the pipes open longer: only the
    // program's own end is waited for.)
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // Standard output's lines, each without its time stamp ("NO STAMP: " and
    // the line for one without).
    std::vector<std::string> lines_without_stamps() const;

    // Standard output's lines, each without its line end; what follows the
    // last line end is left out.
    std::vector<std::string> lines() const;
    // Standard output's lines as JSON (throws for a line that is not).
    std::vector<nlohmann::json> json_lines() const;

private:
    // Reads what arrives within `wait`; false once both outputs have ended.
    bool pump(std::chrono::milliseconds wait);
    bool reap();

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
    std::string line_end_;
    bool output_held_ = false;
};

}  // namespace qm::test
