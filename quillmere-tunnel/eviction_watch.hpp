#pragma once

// When a log says that the session table is full: a flood of new remotes
// evicts sessions many times a second, so the log says it at most once per
// REMIND_SEC while evictions go on, naming the address that gave way last
// and how many sessions it held. Pure: the caller feeds the run's traffic
// figures and a monotonic time in seconds, as often as it likes. One watch
// per run: the figures start at zero.

#include "engine/data_path/traffic_counters.hpp"

#include <cstdint>
#include <optional>

namespace qm::cli {

struct Eviction {
    std::uint32_t ip = 0;  // IPv4 address, network order
    std::uint64_t held = 0;

    bool operator==(const Eviction&) const = default;
};

class EvictionWatch {
public:
    static constexpr double REMIND_SEC = 60.0;

    // What to say now, if anything.
    std::optional<Eviction> update(const TrafficFigures& figures, double now)
    {
        const bool evicted = figures.sessions_evicted > last_evicted_;
        last_evicted_ = figures.sessions_evicted;
        if (!evicted || (reported_ && now - *reported_ < REMIND_SEC))
            return std::nullopt;
        reported_ = now;
        return Eviction{figures.evicted_ip, figures.evicted_ip_held};
    }

private:
    std::uint64_t last_evicted_ = 0;
    std::optional<double> reported_;
};

}  // namespace qm::cli
