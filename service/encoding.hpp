#pragma once

#include <string>
#include <string_view>

namespace qm {

// The base URL without any trailing "/" (one or several).
std::string strip_trailing_slashes(std::string_view url);

// The token as it goes into the status URL's query: A-Z a-z 0-9 _ . - ~ and
// "/" stay, every other byte becomes %XX (upper-case hex).
std::string percent_encode_token(std::string_view utf8);

// Form encoding of a query value: A-Z a-z 0-9 _ . - ~ stay, a space becomes
// "+", every other byte ("/" included) becomes %XX (upper-case hex).
std::string form_encode(std::string_view utf8);

// The text as the inside of a JSON string literal, pure ASCII: short escapes
// for " \ and \b \t \n \f \r, \u with lower-case hex for the remaining
// controls, U+007F and everything above it (surrogate pairs above U+FFFF).
// "/" stays. Invalid UTF-8 is escaped as U+FFFD.
std::string json_escape_ascii(std::string_view utf8);

// The renewal request's body: {"token": "<escaped token>"}.
std::string renewal_body(std::string_view token);

// A host name as the relay lookup queries it: white space trimmed, then every
// leading and trailing "." removed. White space inside the dots stays.
std::string normalise_host_name(std::string_view host);

}  // namespace qm
