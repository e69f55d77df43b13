/*
 * Supplies "epoll" as the wait name that the figures show.
 */
#include "platform/socket_waits.hpp"

namespace qm {

std::string_view readiness_waits_name()
{
    return "epoll";
}

}  // namespace qm
