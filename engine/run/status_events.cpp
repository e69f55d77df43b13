#include "engine/run/status_events.hpp"

#include "engine/run/engine_texts.hpp"

namespace qm {

std::string_view stage_text(Stage stage)
{
    switch (stage) {
    case Stage::fetching: return engine_text::STAGE_FETCHING;
    case Stage::running: return engine_text::STAGE_RUNNING;
    case Stage::stopping: return engine_text::STAGE_STOPPING;
    }
    return {};  // not an enumerator: never made by this program
}

std::string_view peer_end_name(PeerEnd end)
{
    switch (end) {
    case PeerEnd::idle: return "idle";
    case PeerEnd::evicted: return "evicted";
    case PeerEnd::denied: return "denied";
    case PeerEnd::run_ended: return "run ended";
    }
    return {};  // not an enumerator: never made by this program
}

std::string_view trouble_name(Trouble trouble)
{
    switch (trouble) {
    case Trouble::local_server: return "local_server";
    case Trouble::renewal: return "renewal";
    case Trouble::local_host: return "local_host";
    case Trouble::relay: return "relay";
    case Trouble::long_token: return "long_token";
    }
    return {};  // not an enumerator: never made by this program
}

ErrorEvent::ErrorEvent(std::string description)
    : message(description.empty() ? std::string(engine_text::UNKNOWN_ERROR) : std::move(description))
{
}

std::string_view kind_name(const StatusEvent& event)
{
    // Every alternative has its `kind`; a new one without it does not compile.
    return std::visit([](const auto& e) { return e.kind; }, event);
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
