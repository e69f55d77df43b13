#include "platform/output_write.hpp"

#include <io.h>

#include <climits>

namespace qm {

bool write_to_output(std::FILE* stream, std::string_view bytes)
{
    const int fd = ::_fileno(stream);
    while (!bytes.empty()) {
        const unsigned chunk = bytes.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(bytes.size());
        // In text mode the count is of the bytes given, before "\n" became
        // "\r\n".
        const int wrote = ::_write(fd, bytes.data(), chunk);
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

}  // namespace qm
