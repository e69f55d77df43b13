#pragma once

// Socket errors as asio compares them: in its system category, whatever
// number the system keeps them in (errno here, WSAGetLastError there).

#include "platform/socket_headers.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace qm {

// The error of the last socket call on this thread.
std::error_code last_socket_error();

// The text of an error for a message, in UTF-8: the system's own text for
// its error numbers (asio's is in the console's code page on Windows).
std::string error_text(const std::error_code& ec);

// The text of a failed name lookup's error (getaddrinfo's result), in
// UTF-8: "Name or service not known".
std::string lookup_error_text(int error);

// A datagram sent from a session socket was refused by the local service:
// ECONNREFUSED on Linux; WSAECONNRESET on Windows, where a refused datagram
// shows up on a later receive.
bool is_refused(const std::error_code& ec);

// Turns off the refusal report on a socket that talks to more than one peer
// or to a peer whose refusals mean nothing (the relay socket): without it,
// Windows fails the next receive with WSAECONNRESET. Nothing on Linux, where
// an unconnected socket never reports one.
void ignore_refusals(native_socket fd);

// The refusals of what an unconnected socket sent (ICMP port unreachable),
// as the socket's error queue holds them on Linux: report_refusals() turns
// the queue on, take_refusals() empties it and says how many of them were
// for the IPv4 address `to` (network order). Once on, the first receive or
// send after a refusal fails with it as well, until the queue is emptied.
// Nothing on Windows, where the report stays off (ignore_refusals) and none
// is ever counted.
void report_refusals(native_socket fd);
std::size_t take_refusals(native_socket fd, std::uint32_t to);

}  // namespace qm
