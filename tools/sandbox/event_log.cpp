/*
 * Keeps what the sandbox saw as a bounded list of events plus running counts by kind and by token.
 * One mutex guards all of it, so the relay thread and the HTTP workers can record while the /debug
 * handlers take copies.
 */
#include "event_log.hpp"

#include <iostream>

namespace qm::sandbox {

void EventLog::record(nlohmann::json event)
{
    const std::string kind = event.value("t", "?");
    std::lock_guard lock(mutex_);
    ++counts_[kind];
    if (auto token = event.find("token"); token != event.end() && token->is_string())
        ++by_token_[token->get<std::string>()][kind];

    // Printed under the lock, so console lines come out whole and in the order of the stored
    // events; other callers wait for the write.
    if (verbose_) {
        // Tokens are credentials in the real service; keep them off the console.
        auto shown = event;
        shown.erase("token");
        std::cerr << "qm-sandbox: " << shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
    }

    if (events_.size() < MAX_EVENTS)
        events_.push_back(std::move(event));
    else
        ++lost_;
}

nlohmann::json EventLog::events() const
{
    std::lock_guard lock(mutex_);
    return nlohmann::json(events_);
}

nlohmann::json EventLog::counts() const
{
    std::lock_guard lock(mutex_);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [kind, n] : counts_)
        out[kind] = n;
    out["by_token"] = nlohmann::json::object();
    for (const auto& [token, kinds] : by_token_)
        for (const auto& [kind, n] : kinds)
            out["by_token"][token][kind] = n;
    out["events_lost"] = lost_;
    return out;
}

void EventLog::clear()
{
    std::lock_guard lock(mutex_);
    events_.clear();
    counts_.clear();
    by_token_.clear();
    lost_ = 0;
}

}  // namespace qm::sandbox
