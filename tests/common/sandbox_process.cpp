/*
 * Reads the sandbox's READY line and talks to the running sandbox over HTTP, the part that is the
 * same on every system. The constructors in the POSIX and Windows sources obtain the line, pass it
 * to parse_ready_line and keep the result in ready_. origin() and events() take the port from
 * there, so they depend on a constructor that has completed.
 */
#include "tests/common/sandbox_process.hpp"

#include <httplib.h>

#include <charconv>
#include <sstream>

namespace qm::test {

namespace {

std::optional<int> port_number(std::string_view text)
{
    int value = 0;
    // from_chars stops at the first character that does not fit: "80a" yields 80 with `end` at the
    // 'a', so the comparison with the text's end is what refuses it. 65536 converts without error
    // and falls to the range check.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > 65535)
        return std::nullopt;
    return value;
}

// %XX back to its byte; a '%' without two hex digits stays as it is.
std::string percent_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Both digits must lie inside the text: in "50%" the '%' is at 2 of 3 characters, 4 < 3
        // fails, and it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            if (ec == std::errc{} && end == text.data() + i + 3) {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::optional<ReadyLine> parse_ready_line(std::string_view line)
{
    std::istringstream words{std::string(line)};
    std::string word;
    if (!(words >> word) || word != "READY")
        return std::nullopt;
    ReadyLine ready;
    while (words >> word) {
        if (word.starts_with("http=")) {
            const auto port = port_number(std::string_view(word).substr(5));
            if (!port)
                return std::nullopt;
            ready.http_port = *port;
        } else if (word.starts_with("relay=")) {
            ready.relay_ip = word.substr(6);
        } else if (word.starts_with("tunnel=")) {
            const auto colon = word.rfind(':');
            const auto port =
                colon == std::string::npos ? std::nullopt : port_number(std::string_view(word).substr(colon + 1));
            // In "tunnel=demo:30001" the last colon is at 11, so the token is the 4 characters
            // from 7. Without a colon `port` is already empty.
            if (colon < 7 || !port)
                return std::nullopt;
            // Decoded only after the split, so that a %3A in the token cannot be taken for the
            // colon before the port. A repeated token keeps its last port.
            ready.tunnels[percent_decoded(std::string_view(word).substr(7, colon - 7))] = *port;
        }
    }
    // Zero is both the default and a value port_number accepts, so a missing http= word and
    // "http=0" are refused alike.
    if (ready.http_port == 0)
        return std::nullopt;
    return ready;
}

std::string SandboxProcess::origin() const
{
    return "http://127.0.0.1:" + std::to_string(ready_.http_port);
}

std::optional<nlohmann::json> SandboxProcess::events() const
{
    httplib::Client client("127.0.0.1", ready_.http_port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    const auto res = client.Get("/debug/events");
    if (!res || res->status != 200)
        return std::nullopt;
    auto events = nlohmann::json::parse(res->body, nullptr, false);
    if (events.is_discarded())
        return std::nullopt;
    return events;
}

}  // namespace qm::test
