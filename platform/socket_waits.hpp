#pragma once

// The system's own name for the readiness waits the portable data path
// stands on, as the figures show it.

#include <string_view>

namespace qm {

// "epoll" on Linux, "winsock" on Windows.
std::string_view readiness_waits_name();

}  // namespace qm
