#include "service/http_request.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "platform/system_text.hpp"
#include "service/curl_url.hpp"
#include "service/json_rules.hpp"
#include "service/messages.hpp"
#include "service/proxy_choice.hpp"
#include "service/service_error.hpp"
#include "settings/url.hpp"
#include "text/text.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

constexpr int MAX_REDIRECTS = 10;
constexpr int MAX_VISITS_PER_LOCATION = 4;
constexpr const char* USER_AGENT = "QuillmereTunnelClient/1.0";

[[noreturn]] void fail(std::string_view message)
{
    throw ServiceError(std::string(message));
}

void ensure_curl_initialised(std::string_view what, std::string_view where)
{
    // curl_global_init is not thread-safe; a function-local static runs it
    // exactly once even when the first calls come from several threads.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        fail(msg::request_failed(what, where, curl_easy_strerror(init)));
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl's URL parser guesses where a URL is incomplete ("http:/host",
// "http:///path" both get a host), so the shape is checked here first: a
// scheme, "://", and an authority with a non-empty host. A bracketed host is
// only checked for being there; libcurl judges the address inside. Returns
// the scheme.
std::optional<std::string> scheme_with_host(std::string_view url)
{
    const auto parts = split_url_authority(url, HostBrackets::leading);
    if (!parts || parts->scheme.empty() || parts->host.empty())
        return std::nullopt;
    return std::string(parts->scheme);
}

// "host:port" of a URL, the port given even where the scheme implies it; an
// IPv6 host keeps its brackets. Never more of the URL than that.
std::string host_and_port(CURLU* url)
{
    const std::string host = url_part(url, CURLUPART_HOST);
    const std::string port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return port.empty() ? host : host + ":" + port;
}

bool is_http_scheme(std::string_view scheme)
{
    return iequals(scheme, "http") || iequals(scheme, "https");
}

// The URL the first step goes to, checked and without user information (which
// libcurl would otherwise turn into an Authorization header).
UrlPtr parse_start_url(const std::string& url, std::string_view what)
{
    const auto scheme = scheme_with_host(url);
    if (!scheme)
        fail(msg::URL_NEEDS_SCHEME_AND_HOST);
    if (!is_http_scheme(*scheme))
        fail(msg::unsupported_scheme(*scheme));

    UrlPtr parsed(curl_url(), &curl_url_cleanup);
    if (!parsed)
        fail(msg::request_failed(what, "", "out of memory"));
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
        fail(msg::URL_INVALID);
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0);
    return parsed;
}

// A Location value as a URL parser accepts it: raw spaces, controls and
// non-ASCII bytes percent-encoded, as browsers do.
std::string escape_location(std::string_view location)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : location) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

// The redirect target, resolved against the current URL; nothing when it
// cannot be resolved or is not an http or https URL with a host.
UrlPtr resolve_location(CURLU* current, std::string_view location)
{
    UrlPtr next(curl_url_dup(current), &curl_url_cleanup);
    if (!next)
        return UrlPtr(nullptr, &curl_url_cleanup);
    const std::string escaped = escape_location(location);
    if (curl_url_set(next.get(), CURLUPART_URL, escaped.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        !is_http_scheme(url_part(next.get(), CURLUPART_SCHEME)) || url_part(next.get(), CURLUPART_HOST).empty())
        return UrlPtr(nullptr, &curl_url_cleanup);
    curl_url_set(next.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(next.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(next.get(), CURLUPART_OPTIONS, nullptr, 0);
    return next;
}

// What one request/response exchange left behind. Filled by libcurl's
// callbacks, which all run on the calling thread.
struct Exchange {
    double timeout_sec = 8.0;
    const std::function<bool()>* should_abort = nullptr;
    bool aborted = false;
    std::optional<Clock::time_point> last_activity;  // set once the connection is ready
    bool timed_out = false;
    bool too_large = false;
    bool stopped_after_headers = false;

    long status = 0;
    std::string reason;
    std::optional<std::string> location;
    std::string body;

    void touch()
    {
        if (last_activity)
            last_activity = Clock::now();
    }
};

bool is_success(long status)
{
    return status >= 200 && status <= 299;
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& ex = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    ex.touch();
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);

    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A status line starts a new response (an interim 1xx may come first).
        ex.status = 0;
        ex.reason.clear();
        ex.location.reset();
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view rest = line.substr(space + 1);
            long code = 0;
            std::size_t digits = 0;
            while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
                code = code * 10 + (rest[digits++] - '0');
            ex.status = code;
            rest.remove_prefix(digits);
            // The reason phrase is kept exactly as sent, after its one separator.
            if (!rest.empty() && rest.front() == ' ')
                rest.remove_prefix(1);
            ex.reason = decode_utf8_lossy(rest);
        }
        return length;
    }
    if (line.empty()) {
        if (ex.status >= 100 && ex.status <= 199)
            return length;
        if (!is_success(ex.status)) {
            // A redirect or an error status: its body is never used, so the
            // exchange ends here rather than waiting for it.
            ex.stopped_after_headers = true;
            return 0;
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && !ex.location && iequals(line.substr(0, colon), "location")) {
        ex.location = std::string(trim_ows(line.substr(colon + 1)));
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& ex = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    ex.touch();
    if (ex.body.size() + length > MAX_BODY_BYTES) {
        ex.too_large = true;
        return 0;
    }
    ex.body.append(data, length);
    return length;
}

// Connection (and TLS) set-up is complete: from here on each wait for data
// is timed by on_progress.
int on_connection_ready(void* user, char*, char*, int, int)
{
    auto& ex = *static_cast<Exchange*>(user);
    ex.last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& ex = *static_cast<Exchange*>(user);
    if (ex.should_abort && *ex.should_abort && (*ex.should_abort)()) {
        ex.aborted = true;
        return 1;
    }
    if (!ex.last_activity)
        return 0;
    const std::chrono::duration<double> idle = Clock::now() - *ex.last_activity;
    if (idle.count() > ex.timeout_sec) {
        ex.timed_out = true;
        return 1;
    }
    return 0;
}

std::string os_error_text(CURL* easy)
{
    long err = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err) != CURLE_OK || err == 0)
        return {};
    // The system's own number: errno here, a Winsock code on Windows, which
    // strerror does not know.
    return system_error_text(static_cast<int>(err));
}

// `what` names the request, `host` and `where` ("host:port") its target;
// `proxy` the proxy it went through, if any: a connection to the proxy that
// could not be had, or that did not answer, names the proxy, not the target.
[[noreturn]] void fail_transport(CURL* easy, CURLcode code, const Exchange& ex, std::string_view what,
                                 const std::string& host, const std::string& where,
                                 const std::optional<ProxyChoice>& proxy)
{
    if (ex.aborted)
        throw RequestAborted();
    if (ex.too_large)
        fail(msg::body_too_large(what, where));
    if (ex.timed_out || code == CURLE_OPERATION_TIMEDOUT) {
        if (!proxy)
            fail(msg::timed_out(what, where));
        // Before the connection was ready, only the proxy was waited for.
        fail(ex.last_activity ? msg::timed_out_through_proxy(what, where, proxy->shown)
                              : msg::proxy_timed_out(what, where, proxy->shown));
    }
    long connect_code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code != 0 && connect_code != 200)
        fail(msg::proxy_failed(what, where));
    if (proxy && code == CURLE_COULDNT_RESOLVE_PROXY)
        fail(msg::could_not_resolve_proxy(what, where, proxy->host));
    if (proxy && code == CURLE_COULDNT_CONNECT)
        fail(msg::could_not_connect_to_proxy(what, where, proxy->shown, os_error_text(easy)));
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: fail(msg::could_not_resolve(what, host));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: fail(msg::proxy_failed(what, where));
    case CURLE_COULDNT_CONNECT: fail(msg::could_not_connect(what, where, os_error_text(easy)));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: fail(msg::certificate_not_verified(what, where));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: fail(msg::tls_failed(what, where));
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR: fail(msg::connection_closed(what, where));
    case CURLE_SEND_ERROR: fail(msg::send_failed(what, where));
    default: fail(msg::request_failed(what, where, curl_easy_strerror(code)));
    }
}

// Sets the options of one easy handle. An option libcurl refuses would
// silently change the request form, so the request fails instead.
class OptionSetter {
public:
    OptionSetter(CURL* easy, std::string_view what, std::string_view where) : easy_(easy), what_(what), where_(where) {}

    template <typename Value> void operator()(CURLoption option, Value value) const
    {
        if (curl_easy_setopt(easy_, option, value) != CURLE_OK)
            fail(msg::request_failed(what_, where_, "unsupported transfer option"));
    }

private:
    CURL* easy_;
    std::string_view what_;
    std::string_view where_;
};

// The request form: HTTP/1.1 on a fresh connection that is closed afterwards,
// only http and https, no redirects followed by libcurl, certificates and
// host names verified.
void set_request_form(const OptionSetter& set, const std::string& url_text, char* error_buffer,
                      const TransportOptions& options)
{
    set(CURLOPT_URL, url_text.c_str());
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_buffer);
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_USERAGENT, USER_AGENT);
    if (!options.test_ca_pem.empty()) {
        curl_blob blob{const_cast<char*>(options.test_ca_pem.data()), options.test_ca_pem.size(), CURL_BLOB_COPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
    }
}

// Time-outs. The set-up (address attempts, TLS handshake, a proxy tunnel) is
// bounded by libcurl's connect time-out: it alone can move on to the next
// address of a host when one does not answer, which an abort from a callback
// could not. It bounds the set-up as a whole, so it is never looser than a
// per-wait bound. Once the connection is ready, every wait for data is timed
// from the last byte received by on_progress, which libcurl calls at least
// once a second: unlike the low-speed limit, that is a bound on each single
// wait (a slow but steady answer is fine) with sub-second precision rather
// than an average over whole seconds. The same callback, called during the
// set-up too, ends the request when the caller's abort check says so.
void set_timeouts(const OptionSetter& set, double timeout, Exchange& ex)
{
    double timeout_ms = std::ceil(timeout * 1000.0);
    if (!(timeout_ms >= 1.0))
        timeout_ms = 1.0;
    if (timeout_ms > 1e9)
        timeout_ms = 1e9;
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
    set(CURLOPT_PREREQFUNCTION, &on_connection_ready);
    set(CURLOPT_PREREQDATA, &ex);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &ex);
}

// The response's status line, headers and body go into `ex`.
void set_response_callbacks(const OptionSetter& set, Exchange& ex)
{
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &ex);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &ex);
}

// Exactly Host, Accept-Encoding, User-Agent and Connection (plus the body's
// two for a POST). An empty "Name:" line drops a header libcurl would add on
// its own. The returned list must outlive the transfer.
SlistPtr set_headers(const OptionSetter& set, bool with_json_body, std::string_view what, std::string_view where)
{
    SlistPtr headers(nullptr, &curl_slist_free_all);
    const auto add_header = [&](const char* line) {
        curl_slist* head = curl_slist_append(headers.get(), line);
        if (head == nullptr)
            fail(msg::request_failed(what, where, "out of memory"));
        headers.release();
        headers.reset(head);
    };
    add_header("Accept:");
    add_header("Expect:");
    add_header("Proxy-Connection:");
    add_header("Accept-Encoding: identity");
    add_header("Connection: close");
    if (with_json_body)
        add_header("Content-Type: application/json");
    set(CURLOPT_HTTPHEADER, headers.get());
    return headers;
}

// A POST of the JSON text when there is one, else a GET. libcurl reads the
// body from `json_body` itself, which must outlive the transfer.
void set_method(const OptionSetter& set, const std::optional<std::string>& json_body)
{
    if (json_body) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
        set(CURLOPT_POSTFIELDS, json_body->c_str());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
}

// One request/response exchange on a fresh connection, without following
// redirects. Returns the final status; the body only for a 2xx status.
Exchange exchange(CURLU* url, const std::optional<std::string>& json_body, double timeout, std::string_view what,
                  const TransportOptions& options)
{
    const std::string where = host_and_port(url);
    ensure_curl_initialised(what, where);
    EasyPtr easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        fail(msg::request_failed(what, where, "out of memory"));
    const OptionSetter set(easy.get(), what, where);

    Exchange ex;
    ex.timeout_sec = timeout;
    if (options.should_abort)
        ex.should_abort = &options.should_abort;
    // libcurl's detail text is kept for a debugger only: it may quote the URL,
    // and with it the token, so no message is ever built from it.
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string url_text = url_part(url, CURLUPART_URL);
    const std::string host = url_part(url, CURLUPART_HOST);

    set_request_form(set, url_text, error_buffer, options);
    set_timeouts(set, timeout, ex);
    set_response_callbacks(set, ex);
    const SlistPtr headers = set_headers(set, json_body.has_value(), what, where);
    set_method(set, json_body);

    // Proxies: the environment's choice for this URL (http_proxy,
    // https_proxy, all_proxy, no_proxy), decided here and handed to libcurl
    // as it is, so that a failure can name the proxy; an empty proxy is a
    // direct request, and libcurl reads no variable of its own. HTTPS goes
    // through a proxy tunnelled with CONNECT.
    const std::optional<ProxyChoice> proxy = proxy_for(url_part(url, CURLUPART_SCHEME), host);
    set(CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
    set(CURLOPT_NOPROXY, "");

    const CURLcode code = curl_easy_perform(easy.get());
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && ex.stopped_after_headers)) {
        if (!is_success(ex.status))
            ex.body.clear();
        return ex;
    }
    fail_transport(easy.get(), code, ex, what, host, where, proxy);
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string perform_http_request(const HttpRequest& request, const TransportOptions& options)
{
    UrlPtr url = parse_start_url(request.url, request.name);
    std::optional<std::string> body = request.json_body;
    int redirects = 0;
    std::map<std::string, int> visits;

    for (;;) {
        if (options.should_abort && options.should_abort())
            throw RequestAborted();
        Exchange ex = exchange(url.get(), body, request.timeout, request.name, options);
        if (is_success(ex.status))
            return std::move(ex.body);

        const bool followable = is_redirect(ex.status) && ex.location && !ex.location->empty() &&
                                !(body && (ex.status == 307 || ex.status == 308));
        UrlPtr next = followable ? resolve_location(url.get(), *ex.location) : UrlPtr(nullptr, &curl_url_cleanup);
        if (!next)
            fail(msg::http_status(ex.status, capped_text(ex.reason), request.name, host_and_port(url.get())));
        // Once a request went over TLS, it never continues in the clear.
        if (iequals(url_part(url.get(), CURLUPART_SCHEME), "https") &&
            iequals(url_part(next.get(), CURLUPART_SCHEME), "http"))
            fail(msg::redirect_to_http_refused(host_and_port(next.get()), request.name, host_and_port(url.get())));

        int& seen = visits[url_part(next.get(), CURLUPART_URL)];
        if (redirects >= MAX_REDIRECTS || seen >= MAX_VISITS_PER_LOCATION)
            fail(msg::too_many_redirects(request.name, host_and_port(url.get())));
        ++redirects;
        ++seen;
        // After 301, 302 and 303 the POST is repeated as a plain GET.
        body.reset();
        url = std::move(next);
    }
}

}  // namespace qm
