/*
 * Pairs errno with asio's system category so codes compare equal to asio's own; errno must be read
 * before another call changes it.
 */
#include "platform/socket_error.hpp"

#include <asio/error.hpp>

#include <cerrno>

namespace qm {

std::error_code last_socket_error()
{
    return {errno, asio::system_category()};
}

std::string error_text(const std::error_code& ec)
{
    return ec.message();
}

bool is_refused(const std::error_code& ec)
{
    return ec == asio::error::connection_refused;
}

void ignore_refusals(native_socket) {}

}  // namespace qm
