#pragma once

// Which HELLOs a log shows: a HELLO goes out every interval for as long as
// the tunnel runs, so the log shows the first one, then nothing while they
// keep coming, one line when none came for more than SILENCE_INTERVALS
// intervals (the relay forgets a client that stays quiet), and one line when
// they come again. Pure: the caller feeds the HELLO events and a monotonic
// time in seconds.

namespace qm::cli {

class HelloWatch {
public:
    static constexpr double SILENCE_INTERVALS = 5.0;

    enum class Say { nothing, first, silent, resumed };

    explicit HelloWatch(double interval_sec) : silence_sec_(SILENCE_INTERVALS * interval_sec) {}

    // A HELLO went out at `now`.
    Say hello(double now)
    {
        const bool first = !last_;
        const bool was_silent = silent_;
        last_ = true;
        last_at_ = now;
        silent_ = false;
        if (first)
            return Say::first;
        return was_silent ? Say::resumed : Say::nothing;
    }

    // The time goes on without a HELLO. Says `silent` once per silence.
    Say tick(double now)
    {
        if (!last_ || silent_ || !(now - last_at_ > silence_sec_))
            return Say::nothing;
        silent_ = true;
        return Say::silent;
    }

    double silence_sec() const { return silence_sec_; }

private:
    double silence_sec_;
    bool last_ = false;  // a HELLO went out
    double last_at_ = 0;
    bool silent_ = false;
};

}  // namespace qm::cli
