#include "service/proxy_choice.hpp"

#include "platform/socket_headers.hpp"
#include "platform/utf8_io.hpp"
#include "service/curl_url.hpp"
#include "text/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace qm {

namespace {

std::string_view without_brackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::string_view without_trailing_dot(std::string_view name)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return name;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 in the first 4), and how many
// bits it has.
struct Address {
    std::array<unsigned char, 16> bytes{};
    int bits = 0;
};

std::optional<Address> address_of(std::string_view text)
{
    const std::string s(text);
    Address a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.bits = 32;
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.bits = 128;
        return a;
    }
    return std::nullopt;
}

bool in_block(const Address& address, const Address& block, int prefix)
{
    if (address.bits != block.bits || prefix < 0 || prefix > block.bits)
        return false;
    for (int bit = 0; bit < prefix; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((address.bytes[bit / 8] & mask) != (block.bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

bool entry_names(std::string_view entry, std::string_view host)
{
    if (const auto address = address_of(host)) {
        const std::size_t slash = entry.find('/');
        const auto block = address_of(without_brackets(entry.substr(0, slash)));
        if (!block)
            return false;
        int prefix = block->bits;
        if (slash != std::string_view::npos) {
            const std::string_view digits = entry.substr(slash + 1);
            if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
                return false;
            prefix = std::stoi(std::string(digits));
        }
        return in_block(*address, *block, prefix);
    }
    if (!entry.empty() && entry.front() == '.')
        entry.remove_prefix(1);
    const std::string name = ascii_lower(without_trailing_dot(entry));
    const std::string target = ascii_lower(without_trailing_dot(host));
    if (name.empty())
        return false;
    if (target == name)
        return true;
    return target.size() > name.size() && target.ends_with(name) && target[target.size() - name.size() - 1] == '.';
}

std::optional<std::string> first_set(const VariableLookup& lookup, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (auto value = lookup(name))
            return value;
    return std::nullopt;
}

}  // namespace

bool no_proxy_names(std::string_view no_proxy, std::string_view host)
{
    host = without_brackets(host);
    std::size_t pos = 0;
    while (pos < no_proxy.size()) {
        const std::size_t end = std::min(no_proxy.find_first_of(", \t", pos), no_proxy.size());
        const std::string_view entry = no_proxy.substr(pos, end - pos);
        if (entry == "*" && pos == no_proxy.find_first_not_of(", \t") && end == no_proxy.size())
            return true;
        if (!entry.empty() && entry_names(entry, host))
            return true;
        pos = end + 1;
    }
    return false;
}

std::optional<ProxyChoice> proxy_for(std::string_view scheme, std::string_view host, const VariableLookup& given)
{
    const VariableLookup lookup = given ? given : VariableLookup(&environment_value);
    if (const auto no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"}); no_proxy && no_proxy_names(*no_proxy, host))
        return std::nullopt;
    std::optional<std::string> url = ascii_lower(scheme) == "https" ? first_set(lookup, {"https_proxy", "HTTPS_PROXY"})
                                                                    : first_set(lookup, {"http_proxy"});
    if (!url)
        url = first_set(lookup, {"all_proxy", "ALL_PROXY"});
    if (!url || url->empty())
        return std::nullopt;

    // Its host and port as the transfer reads them: "http://" where it has
    // no scheme, and the proxy's default port where it names none.
    ProxyChoice choice{*url, {}, {}};
    UrlPtr parsed(curl_url(), &curl_url_cleanup);
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url->c_str(),
                               CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        const std::string proxy_host = url_part(parsed.get(), CURLUPART_HOST);
        std::string port = url_part(parsed.get(), CURLUPART_PORT);
        if (port.empty())
            port = ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME)) == "https" ? "443" : "1080";
        choice.host = std::string(without_brackets(proxy_host));
        choice.shown = proxy_host + ":" + port;
    }
    if (choice.shown.empty()) {
        choice.host = "the proxy";
        choice.shown = "the proxy";  // unreadable: the transfer will say so, never this text's credentials
    }
    return choice;
}

}  // namespace qm
