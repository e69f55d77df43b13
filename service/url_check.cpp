#include "service/url_check.hpp"

#include "service/curl_url.hpp"
#include "service/encoding.hpp"

#include <curl/curl.h>

#include <memory>

namespace qm {

bool service_url_parses(const std::string& base_url)
{
    const UrlPtr parsed(curl_url(), &curl_url_cleanup);
    if (!parsed)
        return true;  // out of memory: the request itself will say so
    // The same flags as the request's own parse of its first URL.
    const std::string url = strip_trailing_slashes(base_url) + "/tunnel/status";
    return curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
}

}  // namespace qm
