#pragma once

// The char* array with a closing null that exec-style calls take, pointing
// into `texts` (which must outlive it).

#include <string>
#include <vector>

namespace qm::test {

inline std::vector<char*> c_strings(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace qm::test
