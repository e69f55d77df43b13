#pragma once

// When the command tells its service manager's watchdog that it is alive:
// every half of the watchdog's interval, and only while the tunnel's loop
// shows that it turns (its heartbeat grew since the last pet). Where no
// loop is expected to turn (the start-up requests, which end by their own
// time-outs, the wait before a retry, no run at all), the command's own
// loop turning is proof enough. A hung loop therefore misses the pets, and
// the manager restarts the process. Pure: the caller feeds a monotonic time
// in seconds.

#include <cstdint>

namespace qm::cli {

class WatchdogPets {
public:
    explicit WatchdogPets(double interval_sec) : every_(interval_sec / 2) {}

    // True when a pet is due now. `beat` is the run loop's heartbeat;
    // `loop_must_beat` whether that loop is expected to turn.
    bool due(double now, std::uint64_t beat, bool loop_must_beat)
    {
        if (now < next_)
            return false;
        if (loop_must_beat && beat == last_beat_)
            return false;  // asked again next turn: the pet waits for a beat
        last_beat_ = beat;
        next_ = now + every_;
        return true;
    }

    // A new run's loop, whose heartbeat starts at zero.
    void run_started() { last_beat_ = 0; }

private:
    double every_;
    double next_ = 0;
    std::uint64_t last_beat_ = 0;
};

}  // namespace qm::cli
