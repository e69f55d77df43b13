#pragma once

// Every setting of a run, checked before the run is started: the window's
// Start and the command hand a run only settings it can use, and otherwise
// say which variables hold what, before anything leaves the machine. The
// values that follow a rule of their own (run_config.hpp, peer_lists.hpp)
// carry their messages in RunSettings; the two texts a run takes as they
// are, QM_BASE_URL and QM_LOCAL_HOST, are checked here.

#include "settings/run_settings.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The most characters of a value that a message shows.
inline constexpr std::size_t SHOWN_VALUE_CHARS = 80;

// A variable's value as its message shows it: invalid UTF-8 as U+FFFD; line
// feed and carriage return as "\n" and "\r", the other C0 controls and DEL
// as "\xHH", the C1 controls as "\uHHHH" (hex digits lower-case); tabs and
// blanks as they are, so that a value of blanks shows as blanks between the
// quotes; and at most SHOWN_VALUE_CHARS characters, the rest cut to "…".
std::string shown_setting_value(std::string_view raw);

// Whether the service requests can be made to a base URL as the settings
// give it; the service client's own rule (service/url_check.hpp) is the one
// the starters pass.
using BaseUrlParses = std::function<bool(const std::string& base_url)>;

// QM_BASE_URL as read (trimmed, or the default): nothing when the requests
// can go there, otherwise the message. The URL is shown without the password
// of its user information and without its query and fragment.
std::optional<std::string> base_url_problem(std::string_view base_url, const BaseUrlParses& parses);

// QM_LOCAL_HOST as read (trimmed, or the default): nothing when it may be a
// host name, an IPv4 address or an IPv6 address, otherwise the message. Only
// what can never be looked up is refused: a character no name or address
// holds, brackets, or a port after the host. Whether the name resolves is
// the run's business (it may resolve later).
std::optional<std::string> local_host_problem(std::string_view local_host);

// The messages of the settings a run cannot use, one a variable, in the
// order QM_BASE_URL, QM_LOCAL_HOST, QM_HELLO_INTERVAL, QM_MAX_SESSIONS,
// QM_DATA_PATH, QM_UDP_OFFLOAD, QM_PEER_SOURCE, QM_PROXY_PROTOCOL, the allow
// and deny lists (their first malformed entry, QM_ALLOW before QM_DENY),
// QM_SESSION_IDLE_SEC; empty when the run can use every one.
std::vector<std::string> setting_problems(const RunSettings& settings, const SessionIdleSetting& session_idle,
                                          const BaseUrlParses& parses);

}  // namespace qm
