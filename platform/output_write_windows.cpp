#include "platform/output_write.hpp"

#include "platform/wide_text.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <climits>

namespace qm {

namespace {

// The file both outputs go to, once send_outputs_to_file() has opened it: a
// process without a console has no descriptor behind its standard streams
// (_fileno gives -2), and the C library may not reopen those.
int file_for_outputs = -1;

}  // namespace

bool send_outputs_to_file(const std::string& path)
{
    // Text mode: "\n" is written as "\r\n", as to a console.
    const int fd = ::_wopen(wide_text(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_TEXT | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return false;
    file_for_outputs = fd;
    return true;
}

bool write_to_output(std::FILE* stream, std::string_view bytes)
{
    const int fd = file_for_outputs >= 0 ? file_for_outputs : ::_fileno(stream);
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
