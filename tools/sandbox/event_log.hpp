#pragma once

// What the sandbox saw, in order, for tests to assert on: HELLOs, lookups,
// status and renewal requests, frames in both directions, dropped datagrams.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::sandbox {

class EventLog {
public:
    explicit EventLog(bool verbose) : verbose_(verbose) {}

    // `event` is an object whose "t" names its kind. Events that carry a
    // "token" are also counted per token.
    void record(nlohmann::json event);

    // All recorded events, oldest first.
    nlohmann::json events() const;
    // {"hello": n, ..., "by_token": {"T": {"renew": n, ...}}, "events_lost": n}
    nlohmann::json counts() const;
    void clear();

private:
    // A sandbox left running under a chatty test must not grow without end;
    // past this many events only the counts go on.
    static constexpr std::size_t MAX_EVENTS = 100'000;

    const bool verbose_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> events_;
    std::map<std::string, std::size_t> counts_;
    std::map<std::string, std::map<std::string, std::size_t>> by_token_;
    std::size_t lost_ = 0;
};

}  // namespace qm::sandbox
