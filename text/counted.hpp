#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// A count and its noun, in English: `one` for exactly 1, `many` for every
// other count, 0 included: "1 datagram", "0 datagrams", "2 bytes". Plain
// digits, no separators, for lines that log tools read.
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

}  // namespace qm
