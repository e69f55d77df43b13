#pragma once

// The system's socket declarations, and the few names the engine uses that
// one system spells differently: the socket handle type, the address types
// and socklen_t. The one header of the platform layer that chooses by system.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace qm {
using native_socket = SOCKET;
inline constexpr native_socket invalid_socket = INVALID_SOCKET;
}  // namespace qm
using sa_family_t = ADDRESS_FAMILY;
using in_addr_t = std::uint32_t;
using in_port_t = std::uint16_t;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qm {
using native_socket = int;
inline constexpr native_socket invalid_socket = -1;
}  // namespace qm
#endif
