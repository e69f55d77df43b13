#include "platform/socket_error.hpp"

#include "platform/system_text.hpp"

#include <asio/error.hpp>

#include <mswsock.h>

namespace qm {

std::error_code last_socket_error()
{
    return {::WSAGetLastError(), asio::system_category()};
}

std::string error_text(const std::error_code& ec)
{
    if (ec.category() == asio::system_category())
        return system_error_text(ec.value());
    return ec.message();
}

std::string lookup_error_text(int error)
{
    // getaddrinfo gives a Windows Sockets error number.
    return system_error_text(error);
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

void report_refusals(native_socket) {}

std::size_t take_refusals(native_socket, std::uint32_t)
{
    return 0;
}

}  // namespace qm
