#include "platform/socket_error.hpp"

#include <asio/error.hpp>

#include <mswsock.h>

namespace qm {

std::error_code last_socket_error()
{
    return {::WSAGetLastError(), asio::system_category()};
}

bool is_refused(const std::error_code& ec)
{
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

void ignore_refusals(native_socket fd)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    // A refusal to turn it off leaves the report on; receives then count it
    // as an error and go on.
    ::WSAIoctl(fd, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace qm
