#include "http_api.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace qm::sandbox {

namespace {

using nlohmann::json;

void reply(httplib::Response& res, const json& body, int status = 200)
{
    res.status = status;
    // Tokens and names come from the requests; bytes that are not UTF-8 must
    // not break the answer.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The settings the handlers read, shared by all of them.
struct Service {
    Options options;
    std::map<std::string, TunnelSetup> by_token;
    Relay& relay;
    EventLog& log;
    const StopSignal& stop;
    // --doh-fail, or as POST /debug/doh last set it.
    std::shared_ptr<std::atomic<bool>> doh_failing;
    // The renewals answered so far (the handlers run on several threads).
    std::shared_ptr<std::atomic<int>> renewals = std::make_shared<std::atomic<int>>(0);

    // The pointer stays good as long as the Service does, because by_token no longer changes once
    // the routes are installed.
    const TunnelSetup* find(const std::string& token) const
    {
        auto it = by_token.find(token);
        return it == by_token.end() ? nullptr : &it->second;
    }

    // A delayed answer (the --*-delay-ms faults); the sandbox's stop ends the wait.
    void hold_back(int delay_ms) const
    {
        if (delay_ms > 0)
            stop.wait_for(std::chrono::milliseconds(delay_ms));
    }
};

// Google-style DNS JSON: the relay's address as the one A record of any name.
void resolve(const Service& s, const httplib::Request& req, httplib::Response& res)
{
    std::string name = req.get_param_value("name");
    const std::string type = req.has_param("type") ? req.get_param_value("type") : "A";
    s.log.record({{"t", "resolve"}, {"name", name}, {"type", type}});

    s.hold_back(s.options.doh_delay_ms);
    if (*s.doh_failing)
        return reply(res, {{"Status", 3}});  // NXDOMAIN
    if (type != "A" && type != "a" && type != "1")
        return reply(res, {{"Status", 0}});

    while (!name.empty() && name.back() == '.')
        name.pop_back();
    json record = {{"name", name + "."}, {"type", 1}, {"data", s.options.doh_answer.value_or(s.relay.ip_text())}};
    if (s.options.doh_ttl)
        record["TTL"] = *s.options.doh_ttl;
    reply(res, {{"Status", 0}, {"Answer", json::array({record})}});
}

// Moves the relay to the address `ip`: the lookup answers it from then on,
// and the old address refuses what is sent there.
void move_relay(const Service& s, const httplib::Request& req, httplib::Response& res)
{
    const auto ip = _pack_ip4(req.get_param_value("ip"));
    // Loopback only, as everything of the sandbox.
    if (!ip || (*ip)[0] != 127)
        return reply(res, {{"ok", false}, {"error", "ip must be an IPv4 address in 127.0.0.0/8"}}, 400);
    const std::string from = s.relay.ip_text();
    const std::string error = s.relay.move_to(*ip);
    if (!error.empty())
        return reply(res, {{"ok", false}, {"error", error}}, 409);
    s.log.record({{"t", "relay_moved"}, {"from", from}, {"to", s.relay.ip_text()}});
    reply(res, {{"ok", true}});
}

void tunnel_status(const Service& s, const httplib::Request& req, httplib::Response& res)
{
    const std::string token = req.get_param_value("token");
    s.log.record({{"t", "status"}, {"token", token}});

    const auto& o = s.options;
    if (o.stall) {
        // Hold the request open; only the sandbox's own stop releases it.
        s.stop.wait();
        return reply(res, {{"ok", false}, {"error", "Sandbox stopping"}}, 503);
    }
    s.hold_back(o.status_delay_ms);
    // With both faults set, http_status gives the code and status_error the text. With 503 alone
    // the text is "Sandbox answered HTTP 503"; status_error alone goes out with HTTP 200.
    if (o.http_status != 0) {
        const std::string text = o.status_error.value_or("Sandbox answered HTTP " + std::to_string(o.http_status));
        return reply(res, {{"ok", false}, {"error", text}}, o.http_status);
    }
    if (o.status_error)
        return reply(res, {{"ok", false}, {"error", *o.status_error}});

    const TunnelSetup* tunnel = s.find(token);
    if (!tunnel)
        return reply(res, {{"ok", false}, {"error", "Invalid token"}});
    const int port = o.invalid_ports ? 0 : tunnel->public_port;
    reply(res, {{"ok", true}, {"tunnel", {{"port", port}, {"local_port", tunnel->local_port}}}});
}

void tunnel_renew(const Service& s, const httplib::Request& req, httplib::Response& res)
{
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
        s.log.record({{"t", "renew"}, {"ok", false}, {"bad_body", true}});
        return reply(res, {{"ok", false}, {"error", "Bad request body"}}, 400);
    }
    const std::string token = body["token"].get<std::string>();
    const bool known = s.find(token) != nullptr;
    const int number = ++*s.renewals;  // this renewal's, from 1
    const bool refused = s.options.renew_error && (s.options.renew_failures == 0 || number <= s.options.renew_failures);
    s.log.record({{"t", "renew"}, {"token", token}, {"ok", known && !refused}});

    s.hold_back(s.options.renew_delay_ms);
    if (refused)
        return reply(res, {{"ok", false}, {"error", *s.options.renew_error}});
    if (!known)
        return reply(res, {{"ok", false}, {"error", "Invalid token"}});
    reply(res, {{"ok", true}, {"expires_in", 86400}});
}

}  // namespace

void install_routes(httplib::Server& server, const Options& options, std::vector<TunnelSetup> tunnels, Relay& relay,
                    EventLog& log, const StopSignal& stop)
{
    auto s = std::make_shared<Service>(
        Service{options, {}, relay, log, stop, std::make_shared<std::atomic<bool>>(options.doh_fail)});
    for (auto& t : tunnels)
        s->by_token.emplace(t.token, std::move(t));

    server.Get("/resolve", [s](const auto& req, auto& res) { resolve(*s, req, res); });
    server.Get("/tunnel/status", [s](const auto& req, auto& res) { tunnel_status(*s, req, res); });
    server.Post("/tunnel/renew", [s](const auto& req, auto& res) { tunnel_renew(*s, req, res); });

    server.Get("/debug/events", [s](const auto&, auto& res) { reply(res, s->log.events()); });
    server.Get("/debug/counts", [s](const auto&, auto& res) { reply(res, s->log.counts()); });
    server.Post("/debug/move-relay", [s](const auto& req, auto& res) { move_relay(*s, req, res); });
    // fail=1: the lookup answers as --doh-fail has it from now on; fail=0: as usual again.
    server.Post("/debug/doh", [s](const auto& req, auto& res) {
        *s->doh_failing = req.get_param_value("fail") == "1";
        reply(res, {{"ok", true}});
    });
    server.Post("/debug/reset", [s](const auto&, auto& res) {
        s->log.clear();
        reply(res, {{"ok", true}});
    });
}

}  // namespace qm::sandbox
