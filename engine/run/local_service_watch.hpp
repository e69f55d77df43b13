#pragma once

// Whether the local service takes the datagrams the tunnel hands it, judged
// from one run's traffic figures as they grow. A stopped local server costs
// no error anywhere else: the tunnel keeps running and every datagram for it
// vanishes, answered only by "port unreachable", which the data path counts
// as `local_refused`.
//
// The rule:
// - a new refusal means the service is not answering (from that moment on);
// - it answers again once a datagram came from it (toward the relay) with no
//   new refusal in the same look, or once datagrams were handed to it and no
//   refusal followed for QUIET_SEC (a service that never answers, but no
//   longer refuses either);
// - while refusals go on, the state is reported again every REMIND_SEC, so
//   that a line-by-line log can repeat its warning at most that often.
//
// Pure: the caller feeds the figures and a monotonic time in seconds, as
// often as it likes. One watch per run: the figures start at zero.

#include "engine/data_path/traffic_counters.hpp"

#include <optional>

namespace qm {

class LocalServiceWatch {
public:
    static constexpr double QUIET_SEC = 3.0;
    static constexpr double REMIND_SEC = 60.0;

    enum class Change {
        none,
        not_answering,    // refusals started, or still go on REMIND_SEC after the last report
        answering_again,  // datagrams flow again without new refusals
    };

    Change update(const TrafficFigures& figures, double now)
    {
        const bool refused = figures.local_refused > last_.local_refused;
        const bool answered = figures.to_relay_datagrams > last_.to_relay_datagrams;
        const bool delivered = figures.to_local_datagrams > last_.to_local_datagrams;
        last_ = figures;

        if (refused) {
            delivered_ = false;
            if (!since_) {
                since_ = reported_ = now;
                return Change::not_answering;
            }
            if (now - reported_ >= REMIND_SEC) {
                reported_ = now;
                return Change::not_answering;
            }
            return Change::none;
        }
        if (!since_)
            return Change::none;
        if (delivered && !delivered_) {
            delivered_ = true;
            delivered_since_ = now;
        }
        if (answered || (delivered_ && now - delivered_since_ >= QUIET_SEC)) {
            since_.reset();
            delivered_ = false;
            return Change::answering_again;
        }
        return Change::none;
    }

    bool not_answering() const { return since_.has_value(); }
    // When the refusals started; empty while the service answers.
    std::optional<double> not_answering_since() const { return since_; }

private:
    TrafficFigures last_;
    std::optional<double> since_;
    bool delivered_ = false;  // datagrams were handed over since the last refusal,
    double delivered_since_ = 0;  // the first of them at this time
    double reported_ = 0;
};

}  // namespace qm
