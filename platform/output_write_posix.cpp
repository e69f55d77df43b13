/*
 * Writes bytes straight to a stream's descriptor and can point descriptors 1 and 2 at a file,
 * after which the same writes land there.
 */
#include "platform/output_write.hpp"

#include <fcntl.h>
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
        // A pipe may take only part: if 4096 of 10000 bytes went out, the next turn offers the
        // remaining 5904.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

bool send_outputs_to_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // dup2 does not carry O_CLOEXEC over to the duplicates.
    const bool both = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return both;
}

}  // namespace qm
