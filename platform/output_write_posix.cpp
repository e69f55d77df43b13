#include "platform/output_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace qm {

bool write_to_output(std::FILE* stream, std::string_view bytes)
{
    const int fd = ::fileno(stream);
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;  // EPIPE (SIGPIPE is ignored) or another failure
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

}  // namespace qm
