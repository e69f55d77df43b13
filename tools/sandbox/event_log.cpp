#include "event_log.hpp"

#include <iostream>

namespace qm::sandbox {

void EventLog::record(nlohmann::json event)
{
    const std::string kind = event.value("t", "?");
    std::lock_guard lock(_mutex);
    ++_counts[kind];
    if (auto token = event.find("token"); token != event.end() && token->is_string())
        ++_by_token[token->get<std::string>()][kind];

    if (_verbose) {
        // Tokens are credentials in the real service; keep them off the console.
        auto shown = event;
        shown.erase("token");
        std::cerr << "qm-sandbox: " << shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
    }

    if (_events.size() < MAX_EVENTS)
        _events.push_back(std::move(event));
    else
        ++_lost;
}

nlohmann::json EventLog::events() const
{
    std::lock_guard lock(_mutex);
    return nlohmann::json(_events);
}

nlohmann::json EventLog::counts() const
{
    std::lock_guard lock(_mutex);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [kind, n] : _counts)
        out[kind] = n;
    out["by_token"] = nlohmann::json::object();
    for (const auto& [token, kinds] : _by_token)
        for (const auto& [kind, n] : kinds)
            out["by_token"][token][kind] = n;
    out["events_lost"] = _lost;
    return out;
}

void EventLog::clear()
{
    std::lock_guard lock(_mutex);
    _events.clear();
    _counts.clear();
    _by_token.clear();
    _lost = 0;
}

}  // namespace qm::sandbox
