/*
 * Turns the settings a run cannot use into messages. setting_problems collects them instead of
 * stopping at the first: the base URL and the local host are tested here, the other settings only
 * hand over the error they already hold. The values that the two tests quote pass through
 * shown_setting_value, which keeps control characters out of the message and limits its length.
 */
#include "settings/setting_checks.hpp"

#include "settings/url.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cstdio>

namespace qm {

namespace {

void append_escape(std::string& out, const char* format, unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

std::string quoted(std::string_view raw)
{
    std::string text(1, '"');
    text += shown_setting_value(raw);
    text += '"';
    return text;
}

// The URL without its password, query and fragment, as a message shows it.
std::string shown_url(std::string_view url)
{
    const std::size_t tail = url.find_first_of("?#");
    std::string out(url.substr(0, tail));
    if (const auto parts = split_url_authority(out, HostBrackets::leading); parts && !parts->userinfo.empty()) {
        const std::size_t at = static_cast<std::size_t>(parts->userinfo.data() - out.data());
        if (const std::size_t colon = parts->userinfo.find(':'); colon != std::string_view::npos)
            out.replace(at + colon + 1, parts->userinfo.size() - colon - 1, "***");
    }
    std::string shown = shown_setting_value(out);
    if (tail != std::string_view::npos) {
        shown += url[tail];
        shown += "\xE2\x80\xA6";
    }
    return "\"" + shown + "\"";
}

bool is_host_char(char c)
{
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would fail the comparison
    // with 0x80.
    const auto u = static_cast<unsigned char>(c);
    // Bytes of UTF-8 sequences stay: a name in another script is the
    // resolver's to judge.
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':' || c == '%';
}

}  // namespace

std::string shown_setting_value(std::string_view raw)
{
    const std::string text = decode_utf8_lossy(raw);
    std::string_view rest = text;
    std::string out;
    std::size_t chars = 0;
    while (!rest.empty()) {
        // Tested before a character is added, so a value of exactly 80 characters gets no
        // ellipsis. An escape counts as the one character it stands for.
        if (chars == SHOWN_VALUE_CHARS) {
            out += "\xE2\x80\xA6";
            break;
        }
        const auto [c, length] = first_code_point(rest);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if ((c < 0x20 && c != '\t') || c == 0x7F)
            append_escape(out, "\\x%02x", static_cast<unsigned>(c));
        else if (c >= 0x80 && c <= 0x9F)
            append_escape(out, "\\u%04x", static_cast<unsigned>(c));
        else
            out.append(rest.substr(0, length));
        rest.remove_prefix(length);
        ++chars;
    }
    return out;
}

std::optional<std::string> base_url_problem(std::string_view base_url, const BaseUrlParses& parses)
{
    const std::string prefix = "QM_BASE_URL: " + shown_url(base_url);
    const auto parts = split_url_authority(base_url, HostBrackets::leading);
    if (!parts || parts->scheme.empty() || parts->host.empty())
        return prefix + " is not a full URL: it needs a scheme and a host";
    const std::string scheme = ascii_lower(parts->scheme);
    if (scheme != "http" && scheme != "https")
        return prefix + " has the scheme " + quoted(parts->scheme) + ": only http and https work";
    // An empty parses skips this last test.
    if (parses && !parses(std::string(base_url)))
        return prefix + " is not a valid URL";
    return std::nullopt;
}

std::optional<std::string> local_host_problem(std::string_view local_host)
{
    const std::string problem = "QM_LOCAL_HOST: " + quoted(local_host) + " is not a host name or IP address";
    // Comes before the character test, which would refuse brackets too but without the hint about
    // IPv6.
    if (local_host.find_first_of("[]") != std::string_view::npos)
        return problem + " (an IPv6 address goes without brackets)";
    if (!std::all_of(local_host.begin(), local_host.end(), is_host_char))
        return problem;
    // An IPv6 address has two colons at least; one colon ends a host and
    // starts a port.
    if (std::count(local_host.begin(), local_host.end(), ':') == 1)
        return problem + " (the local port comes from the service)";
    return std::nullopt;
}

std::vector<std::string> setting_problems(const RunSettings& settings, const SessionIdleSetting& session_idle,
                                          const BaseUrlParses& parses)
{
    std::vector<std::string> problems;
    const auto note = [&](const std::optional<std::string>& problem) {
        if (problem)
            problems.push_back(*problem);
    };
    // Generic, because each Setting<T> is a type of its own.
    const auto note_setting = [&](const auto& setting) {
        if (!setting.ok())
            problems.push_back(setting.error());
    };
    note(base_url_problem(settings.base_url, parses));
    note(local_host_problem(settings.local_host));
    note_setting(settings.hello_interval);
    note_setting(settings.max_sessions);
    note_setting(settings.data_path);
    note_setting(settings.udp_offload);
    note_setting(settings.peer_source);
    note_setting(settings.proxy_protocol);
    note_setting(settings.peer_lists);
    if (!session_idle.ok())
        problems.push_back(session_idle.error);
    return problems;
}

}  // namespace qm
