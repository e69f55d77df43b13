#pragma once

namespace qm::test {

// The Windows tests run under wine, whose sockets differ from Windows' in a
// few places (a refused datagram is never reported; a socket bound to
// another loopback address than 127.0.0.1 sends from 127.0.0.1). The tests
// of those skip there and run on Windows itself. False on Linux.
bool running_under_wine();

}  // namespace qm::test
