#include "engine/status_events.hpp"

namespace qm {

std::optional<std::string> StatusEvent::text(std::string_view name) const
{
    auto it = fields.find(name);
    if (it == fields.end())
        return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second))
        return *s;
    return std::nullopt;
}

std::optional<int> StatusEvent::integer(std::string_view name) const
{
    auto it = fields.find(name);
    if (it == fields.end())
        return std::nullopt;
    if (const auto* i = std::get_if<int>(&it->second))
        return *i;
    return std::nullopt;
}

StatusEvent stage_event(std::string_view stage)
{
    return {"stage", {{"stage", std::string(stage)}}};
}

StatusEvent running_event(std::string public_host, int tunnel_port, int local_port,
                          std::string relay_host)
{
    return {"running",
            {{"public_host", std::move(public_host)},
             {"tunnel_port", tunnel_port},
             {"local_port", local_port},
             {"relay_host", std::move(relay_host)}}};
}

StatusEvent hello_event(std::string when)
{
    return {"hello", {{"when", std::move(when)}}};
}

StatusEvent error_event(std::string message)
{
    if (message.empty())
        message = UNKNOWN_ERROR;
    return {"error", {{"message", std::move(message)}}};
}

StatusEvent stopped_event()
{
    return {"stopped", {}};
}

void StatusQueue::push(StatusEvent event)
{
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::optional<StatusEvent> StatusQueue::try_take()
{
    std::lock_guard lock(mutex_);
    if (events_.empty())
        return std::nullopt;
    StatusEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

}  // namespace qm
