/*
 * Builds the text from the digits, a blank and the caller's noun, unchanged.
 */
#include "text/counted.hpp"

namespace qm {

std::string counted(std::uint64_t n, std::string_view one, std::string_view many)
{
    std::string text = std::to_string(n);
    text += ' ';
    text += n == 1 ? one : many;
    return text;
}

}  // namespace qm
