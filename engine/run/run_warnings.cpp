/*
 * Turns renewal outcomes and traffic figures into warning events, remembering when each trouble
 * began. That start time stays the same through repeated failures or reminders and is cleared by
 * the event that ends the warning, so the next trouble gets its own.
 */
#include "engine/run/run_warnings.hpp"

#include "engine/run/warning_texts.hpp"
#include "engine/task/clock.hpp"
#include "platform/system_text.hpp"

namespace qm {

std::string local_date_time(std::time_t when)
{
    const LocalTime local = local_time(when);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local.tm);
    return text;
}

namespace {

std::time_t expiry_after(std::time_t renewed)
{
    return renewed + static_cast<std::time_t>(TUNNEL_LIFETIME_SEC);
}

}  // namespace

WarningEvent RenewalWarning::failed(std::string_view reason, std::time_t when)
{
    // Failures at 10:01 and 10:02 both report 10:01 as the start, while the message text carries
    // the latest time and reason.
    if (!failing_since_)
        failing_since_ = when;
    return WarningEvent{
        Trouble::renewal, true,
        engine_text::renewal_failed(local_hms(when), reason, local_date_time(expiry_after(last_success_))),
        local_hms(*failing_since_)};
}

std::optional<WarningEvent> RenewalWarning::succeeded(std::time_t when)
{
    // Recorded even when no warning holds, because a later failure counts the tunnel's expiry from
    // here.
    last_success_ = when;
    if (!failing_since_)
        return std::nullopt;
    const std::time_t since = *failing_since_;
    failing_since_.reset();
    return WarningEvent{Trouble::renewal, false,
                        engine_text::renewal_succeeded(local_hms(when), local_date_time(expiry_after(when))),
                        local_hms(since)};
}

std::optional<WarningEvent> LocalServerWarning::update(const TrafficFigures& figures, double now, std::time_t wall)
{
    switch (watch_.update(figures, now)) {
    case LocalServiceWatch::Change::not_answering:
        // A reminder also arrives as not_answering; only the first one sets the start.
        if (since_.empty())
            since_ = local_hms(wall);
        return WarningEvent{Trouble::local_server, true, engine_text::local_server_not_answering(address_), since_};
    case LocalServiceWatch::Change::answering_again: {
        // The event copies since_ before it is cleared; the other order would send an empty start
        // time.
        WarningEvent end{Trouble::local_server, false, engine_text::local_server_answering(address_), since_};
        since_.clear();
        return end;
    }
    case LocalServiceWatch::Change::none: break;
    }
    return std::nullopt;
}

}  // namespace qm
