#pragma once

// The system's socket declarations, and the few names the engine uses that
// one system spells differently: the socket handle type, the address types,
// socklen_t and the number of a refused connection. The one header of the platform layer that chooses by system.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace qm {
using native_socket = SOCKET;
inline constexpr native_socket invalid_socket = INVALID_SOCKET;
inline constexpr int connection_refused_code = WSAECONNREFUSED;
}  // namespace qm
using sa_family_t = ADDRESS_FAMILY;
using in_addr_t = std::uint32_t;
using in_port_t = std::uint16_t;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace qm {
using native_socket = int;
inline constexpr native_socket invalid_socket = -1;
inline constexpr int connection_refused_code = ECONNREFUSED;
}  // namespace qm
#endif
