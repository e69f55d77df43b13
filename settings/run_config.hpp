#pragma once

// A run's configuration from the environment, as pure functions over the
// variables' raw values (nullopt: the variable is unset), so every rule can
// be checked without touching the process environment.
//
//   QM_BASE_URL          trimmed; empty gives "https://" + the service host
//   QM_LOCAL_HOST        trimmed; empty gives "127.0.0.1"
//   QM_HELLO_INTERVAL    unset or "" gives 1.0; otherwise a number, at least 0.25
//   QM_SESSION_IDLE_SEC  unset or "" gives 90; otherwise a number, no bound
//   QM_MAX_SESSIONS      unset or "" lowers nothing; otherwise a whole number, at least 1
//   QM_DATA_PATH         unset or "" gives auto; otherwise auto, epoll or io_uring
//   QM_UDP_OFFLOAD       unset or "" gives auto; otherwise auto or off
//   QM_PEER_SOURCE       unset or "" gives per-ip; otherwise per-ip or shared
//   QM_PROXY_PROTOCOL    unset or "" gives off; otherwise off or v2
//   QM_ALLOW, QM_DENY    IPv4 addresses and CIDR blocks (see peer_lists.hpp)
//
// Trimming removes Unicode white space at both ends. The two numbers are not
// trimmed before the "unset or empty" test: blanks alone are not a number.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm {

inline constexpr double DEFAULT_HELLO_INTERVAL = 1.0;
inline constexpr double MIN_HELLO_INTERVAL = 0.25;
inline constexpr std::string_view DEFAULT_LOCAL_HOST = "127.0.0.1";

// A configuration value the run cannot use; the message names the variable.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A decimal floating-point number: optional sign, digits with an optional
// fraction (".5" and "5." too), optional exponent, or the words "inf",
// "infinity", "nan" in any letter case with an optional sign; Unicode white
// space around it is allowed.
// Nothing else (white space alone included) is a number. Independent of the
// C locale, which the window's toolkit may change.
std::optional<double> parse_decimal_float(std::string_view text);

// "<VARIABLE> is not a number: '<value>'" (the value as shown_setting_value
// gives it: blanks kept, odd bytes and controls visible, the length bounded).
std::string not_a_number_message(std::string_view variable, std::string_view value);

// The larger of 0.25 and the value; not-a-number gives 0.25.
double hello_interval_floor(double seconds);

// QM_HELLO_INTERVAL. Throws ConfigError when the value is not a number.
double hello_interval_from(const std::optional<std::string>& raw);

// QM_SESSION_IDLE_SEC, read once at program start. Holds the limit, or the
// message that every run reports instead of running with a limit the user
// did not ask for.
struct SessionIdleSetting {
    double seconds = 90.0;
    std::string error;  // empty when `seconds` is the user's (or the default) value

    bool ok() const { return error.empty(); }
};
SessionIdleSetting session_idle_from(const std::optional<std::string>& raw);

// QM_MAX_SESSIONS: the most sessions a run holds at once, below the cap the
// run derives from the machine (0: the derived cap alone). Throws ConfigError
// when the value is not a whole number of at least 1.
std::size_t max_sessions_from(const std::optional<std::string>& raw);

// QM_DATA_PATH: how the data path moves datagrams. `automatic` ("auto",
// unset or empty) takes the backend that is faster at the common loads on
// this system (epoll on Linux); "epoll" and "io_uring" force one. Letter case and white space
// around the word do not matter. Throws ConfigError for any other value.
enum class DataPathChoice { automatic, epoll, io_uring };
DataPathChoice data_path_from(const std::optional<std::string>& raw);

// QM_UDP_OFFLOAD: whether the relay socket uses UDP's batching offloads
// (segmented sends, coalesced receives). `automatic` ("auto", unset or
// empty) uses them where the kernel takes them; "off" sends and receives one
// datagram per message. Letter case and white space around the word do not
// matter. Throws ConfigError for any other value.
enum class UdpOffloadChoice { automatic, off };
UdpOffloadChoice udp_offload_from(const std::optional<std::string>& raw);

// QM_PEER_SOURCE: the source address the local service sees each remote
// from, where it is on IPv4 loopback. `per_ip` ("per-ip", unset or empty)
// gives each remote IP its own address in 127.0.0.0/8; "shared" gives every
// remote the one source the system picks. Letter case and white space around
// the word do not matter. Throws ConfigError for any other value.
enum class PeerSourceChoice { per_ip, shared };
PeerSourceChoice peer_source_from(const std::optional<std::string>& raw);

// QM_PROXY_PROTOCOL: whether each datagram to the local service carries a
// PROXY protocol header in front of its payload. `off` ("off", unset or
// empty) sends the payload alone; "v2" puts the version 2 binary header in
// front. Letter case and white space around the word do not matter. Throws
// ConfigError for any other value.
enum class ProxyProtocolChoice { off, v2 };
ProxyProtocolChoice proxy_protocol_from(const std::optional<std::string>& raw);

// QM_BASE_URL and QM_LOCAL_HOST.
std::string base_url_from(const std::optional<std::string>& raw, std::string_view service_host);
std::string local_host_from(const std::optional<std::string>& raw);

// The host of a URL as a URL splitter yields it: after "scheme:" and "//",
// up to the first "/", "?" or "#", without user information, port or the
// brackets of an IPv6 literal, ASCII letters lower-cased. Nothing when the
// URL has no authority or an empty host.
std::optional<std::string> url_host(std::string_view url);

// The host shown as the tunnel's public host: the base URL's host, or the
// service host when the URL yields none.
std::string public_host_from(std::string_view base_url, std::string_view service_host);

}  // namespace qm
