#include "quillmere-tunnel/line_output.hpp"

#include "platform/output_write.hpp"
#include "platform/stop_requests.hpp"
#include "quillmere-tunnel/event_lines.hpp"
#include "quillmere-tunnel/visible_text.hpp"
#include "text/counted.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm::cli {

struct LineOutput::State {
    State(std::FILE* to_, std::size_t held_, Notice notice_) : to(to_), held(held_), notice(std::move(notice_)) {}

    std::FILE* to;
    std::size_t held;
    Notice notice;

    mutable std::mutex mutex;
    std::condition_variable ready;            // lines to write, or the end
    mutable std::condition_variable written;  // a write has finished
    std::deque<std::string> lines;
    std::uint64_t dropped = 0;  // since the last notice
    bool writing = false;
    bool gone = false;
    bool ending = false;

    bool all_written() const { return gone || (lines.empty() && dropped == 0 && !writing); }
};

namespace {

// Lines taken for one write: the rest stay in the queue, where the bound
// holds and the oldest may be dropped, so a write that blocks holds no more
// than these beside the queue.
constexpr std::size_t LINES_PER_WRITE = 64;

// Takes what waits (the notice of drops first) in writes of a few lines,
// until the output is gone or the object has ended with nothing left to
// write.
void write_lines(const std::shared_ptr<LineOutput::State>& s)
{
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->ready.wait(lock, [&] { return !s->lines.empty() || s->dropped != 0 || s->ending; });
        if (s->gone || (s->lines.empty() && s->dropped == 0))
            return;
        std::string text;
        if (s->dropped != 0) {
            text = s->notice(s->dropped) + "\n";
            s->dropped = 0;
        }
        for (std::size_t n = 0; n < LINES_PER_WRITE && !s->lines.empty(); ++n, s->lines.pop_front()) {
            text += s->lines.front();
            text += '\n';
        }
        s->writing = true;
        lock.unlock();
        const bool ok = write_to_output(s->to, text);
        lock.lock();
        s->writing = false;
        if (!ok) {
            s->gone = true;
            s->lines.clear();
            s->dropped = 0;
        }
        s->written.notify_all();
    }
}

std::string line_count(std::uint64_t n)
{
    return counted(n, "line", "lines");
}

std::atomic<bool> json_lines{false};

}  // namespace

LineOutput::LineOutput(std::FILE* to, std::size_t held, Notice notice)
    : state_(std::make_shared<State>(to, held == 0 ? 1 : held, std::move(notice)))
{
    without_requests([&] { std::thread(write_lines, state_).detach(); });
}

LineOutput::~LineOutput()
{
    const std::lock_guard lock(state_->mutex);
    state_->ending = true;
    state_->ready.notify_all();
}

void LineOutput::put(std::string line)
{
    const std::lock_guard lock(state_->mutex);
    if (state_->gone)
        return;
    if (state_->lines.size() >= state_->held) {
        state_->lines.pop_front();
        ++state_->dropped;
    }
    state_->lines.push_back(std::move(line));
    state_->ready.notify_all();
}

bool LineOutput::gone() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->gone;
}

bool LineOutput::wait_written(std::chrono::nanoseconds limit) const
{
    std::unique_lock lock(state_->mutex);
    return state_->written.wait_for(lock, limit, [&] { return state_->all_written(); });
}

LineOutput& standard_output()
{
    // Never destroyed: the writer may be in a write that never returns when
    // the process ends.
    static LineOutput* const out = new LineOutput(stdout, LINES_HELD, [](std::uint64_t dropped) {
        const Stamp stamp = stamp_now();
        if (json_lines.load())
            return nlohmann::ordered_json{{"time", stamp.json}, {"event", "lines_dropped"}, {"lines", dropped}}.dump();
        return stamp.human + " standard output was not read: " + line_count(dropped) + " dropped";
    });
    return *out;
}

LineOutput& standard_error()
{
    static LineOutput* const err = new LineOutput(stderr, LINES_HELD, [](std::uint64_t dropped) {
        return program_message("standard error was not read: " + line_count(dropped) + " dropped");
    });
    return *err;
}

void set_json_lines(bool json)
{
    json_lines.store(json);
}

bool wait_for_outputs(std::chrono::nanoseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const bool out = standard_output().wait_written(limit);
    const auto left = deadline - std::chrono::steady_clock::now();
    const bool err = standard_error().wait_written(left > decltype(left)::zero() ? left : decltype(left)::zero());
    return out && err;
}

}  // namespace qm::cli
