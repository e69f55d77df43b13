#pragma once

// --retry: a run that fails (the service unreachable, the token refused, any
// start-up error) is followed by a wait and a new run in the same process,
// so that a service manager need not restart the command every few seconds
// and a tunnel that cannot start asks the service less and less often.
//
// The waits grow: FIRST_DELAY_SEC after the first failure, twice as long
// after each further one, at most MAX_DELAY_SEC. A run that got to "Running"
// starts the count again: a tunnel that ran for days and then failed tries
// again after FIRST_DELAY_SEC. RetrySchedule is pure; the caller waits.

#include <string>
#include <string_view>

namespace qm::cli {

class RetrySchedule {
public:
    static constexpr int FIRST_DELAY_SEC = 5;
    static constexpr int MAX_DELAY_SEC = 300;

    struct Retry {
        int failures = 0;  // failed runs in a row, this one included
        int delay_sec = 0;

        bool operator==(const Retry&) const = default;
    };

    // A run failed; `reached_running`: it had got to "Running" first.
    Retry after_failure(bool reached_running)
    {
        failures_ = reached_running ? 1 : failures_ + 1;
        return {failures_, delay_for(failures_)};
    }

    // The wait after `failures` failed runs in a row (1 or more).
    static constexpr int delay_for(int failures)
    {
        int delay = FIRST_DELAY_SEC;
        for (int i = 1; i < failures && delay < MAX_DELAY_SEC; ++i)
            delay *= 2;
        return delay < MAX_DELAY_SEC ? delay : MAX_DELAY_SEC;
    }

private:
    int failures_ = 0;
};

// "trying again in 20 s, after 3 failures in a row"; the caller stamps it.
std::string human_retry(const RetrySchedule::Retry& retry);
// {"time":T,"event":"retry","failures":3,"delay_sec":20}
std::string json_retry(const RetrySchedule::Retry& retry, std::string_view time);

}  // namespace qm::cli
