#pragma once

// The command's lines on its two outputs, each written by a thread of its
// own: a reader that does not read (a paused pager, a stuck log collector)
// holds up that thread only, never a stop or the tunnel. Each output keeps
// at most LINES_HELD lines that wait; past that the oldest waiting line is
// dropped, so the newest (a stop's lines, the last figures) are kept, and
// once the output takes lines again one line says how many were dropped.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace qm::cli {

inline constexpr std::size_t LINES_HELD = 512;

class LineOutput {
public:
    // The line that says `dropped` lines were dropped; made when the output
    // takes lines again.
    using Notice = std::function<std::string(std::uint64_t dropped)>;

    // Writes to `to` (standard output or standard error), whose C stream
    // buffer this bypasses. The writer thread is started with the stop
    // requests kept from it.
    LineOutput(std::FILE* to, std::size_t held, Notice notice);
    // Lines still waiting are left to the writer, which ends once they are
    // written.
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Queues the line (without its line end). Never waits for the output.
    void put(std::string line);
    // The output is gone (a closed pipe): what is put from now on is let go.
    bool gone() const;
    // Waits up to `limit` until every line put so far is written (or the
    // output is gone); false when some still wait.
    bool wait_written(std::chrono::nanoseconds limit) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The program's outputs. Standard output says its drops in the form of its
// lines: JSON once set_json_lines(true), else a time-stamped text line.
LineOutput& standard_output();
LineOutput& standard_error();
void set_json_lines(bool json);

// How long the end of the program waits for its lines to be written: the
// program ends within two seconds of a stop even when nobody reads them.
inline constexpr std::chrono::milliseconds OUTPUT_WAIT{1000};

// Waits up to `limit` in all for both outputs; false when lines were left.
bool wait_for_outputs(std::chrono::nanoseconds limit = OUTPUT_WAIT);

}  // namespace qm::cli
