#include "platform/socket_error.hpp"

#include <asio/error.hpp>

#include <cerrno>
#include <netdb.h>

namespace qm {

std::error_code last_socket_error()
{
    return {errno, asio::system_category()};
}

std::string error_text(const std::error_code& ec)
{
    return ec.message();
}

std::string lookup_error_text(int error)
{
    // EAI_SYSTEM: the system call's own error says more.
    if (error == EAI_SYSTEM)
        return std::error_code(errno, std::generic_category()).message();
    return ::gai_strerror(error);
}

bool is_refused(const std::error_code& ec)
{
    return ec == asio::error::connection_refused;
}

void ignore_refusals(native_socket) {}

}  // namespace qm
