#include "service/curl_url.hpp"

namespace qm {

std::string url_part(CURLU* url, CURLUPart part, unsigned int flags)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr)
        return {};
    const std::unique_ptr<char, decltype(&curl_free)> owned(raw, &curl_free);
    return std::string(owned.get());
}

}  // namespace qm
