#pragma once

// One run's settings as one value, built where a run is started (the
// window's Start, the command's run) and handed to the runner, which reads
// nothing itself.
//
// A variable the run cannot use is kept as its message. The starters check
// every setting before they start a run (setting_checks.hpp) and start none
// with such a message; the run, as a guard, fails with it at the step of its
// start-up where the value is needed.

#include "settings/peer_lists.hpp"
#include "settings/run_config.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// A value the run uses, or the message it fails with instead.
template <typename T> class Setting {
public:
    Setting(T value) : value_(std::move(value)) {}  // NOLINT: a plain value converts

    static Setting failed(std::string message)
    {
        Setting setting;
        setting.error_ = std::move(message);
        return setting;
    }

    // Runs `rule`; a ConfigError it throws becomes the message.
    template <typename Rule> static Setting from(Rule&& rule)
    {
        try {
            return Setting(std::forward<Rule>(rule)());
        } catch (const ConfigError& e) {
            return failed(e.what());
        }
    }

    bool ok() const { return value_.has_value(); }
    const std::string& error() const { return error_; }  // empty when ok()

    // The value; throws ConfigError with the message when there is none.
    const T& value() const
    {
        if (!value_)
            throw ConfigError(error_);
        return *value_;
    }

    // The value, or `fallback` when there is none.
    T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

private:
    Setting() = default;

    std::optional<T> value_;
    std::string error_;
};

// What a run reads at its start (see run_config.hpp for each rule).
struct RunSettings {
    std::string base_url;                                           // QM_BASE_URL, or the service host's HTTPS origin
    std::string local_host{DEFAULT_LOCAL_HOST};                     // QM_LOCAL_HOST
    Setting<double> hello_interval = DEFAULT_HELLO_INTERVAL;        // QM_HELLO_INTERVAL
    Setting<std::size_t> max_sessions = std::size_t{0};             // QM_MAX_SESSIONS; 0: the derived cap alone
    Setting<DataPathChoice> data_path = DataPathChoice::automatic;  // QM_DATA_PATH
    Setting<UdpOffloadChoice> udp_offload = UdpOffloadChoice::automatic;     // QM_UDP_OFFLOAD
    Setting<PeerSourceChoice> peer_source = PeerSourceChoice::per_ip;        // QM_PEER_SOURCE
    Setting<ProxyProtocolChoice> proxy_protocol = ProxyProtocolChoice::off;  // QM_PROXY_PROTOCOL
    // QM_ALLOW and QM_DENY; the command adds its list files' entries.
    Setting<PeerLists> peer_lists = PeerLists{};
};

// A variable's raw value by name; nullopt when it is unset.
using VariableLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings from the variables `lookup` gives; `service_host` makes the
// default base URL. Pure: `lookup` is the only source.
RunSettings run_settings_from(const VariableLookup& lookup, std::string_view service_host);

}  // namespace qm
