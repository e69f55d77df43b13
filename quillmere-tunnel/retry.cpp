/*
 * Words one scheduled retry as plain text or as a JSON object; the caller does the waiting and
 * printing.
 */
#include "quillmere-tunnel/retry.hpp"

#include "text/counted.hpp"

#include <nlohmann/json.hpp>

namespace qm::cli {

std::string human_retry(const RetrySchedule::Retry& retry)
{
    return "trying again in " + std::to_string(retry.delay_sec) + " s, after " +
           counted(retry.failures, "failure", "failures") + " in a row";
}

std::string json_retry(const RetrySchedule::Retry& retry, std::string_view time)
{
    // ordered_json keeps the keys in the order listed; plain json would sort them, putting
    // delay_sec first.
    const nlohmann::ordered_json object{
        {"time", time}, {"event", "retry"}, {"failures", retry.failures}, {"delay_sec", retry.delay_sec}};
    return object.dump();
}

}  // namespace qm::cli
