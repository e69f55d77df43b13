#pragma once

// libcurl's URL handle as an owned object, and its parts read as text: the
// one form in which the requests, the proxy choice and the URL check hold
// and read a URL.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace qm {

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The part as libcurl gives it with `flags`; empty when the URL has none
// (or libcurl cannot give it).
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0);

}  // namespace qm
