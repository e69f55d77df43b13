#pragma once

// Every text the tunnel engine itself shows to the user: the stage texts of
// its status events and the messages of the failures that end a run. The
// window and the command show these constants, never their own copies.
// Composed messages take a host, a system error text or a note, never the
// token.

#include <string>
#include <string_view>

namespace qm::engine_text {

// Stage texts, in the order of a run.
inline constexpr std::string_view STAGE_FETCHING = "Fetching tunnel...";
inline constexpr std::string_view STAGE_RUNNING = "Running";
inline constexpr std::string_view STAGE_STOPPING = "Stopping...";

// An error whose description is empty.
inline constexpr std::string_view UNKNOWN_ERROR = "Unknown error";

// Start-up failures.
inline std::string relay_not_ipv4(std::string_view relay_host)
{
    return "The relay address lookup gave '" + std::string(relay_host) + "', which is not an IPv4 address";
}
inline std::string relay_socket_failed(std::string_view reason)
{
    return "Could not open the relay socket: " + std::string(reason);
}
inline std::string local_socket_failed(std::string_view reason)
{
    return "Could not open the local socket of the tunnel: " + std::string(reason);
}
inline std::string could_not_start(std::string_view reason)
{
    return "Could not start the tunnel: " + std::string(reason);
}
// QM_DATA_PATH asked for io_uring and `note` says why it cannot be had.
inline std::string io_uring_unavailable(std::string_view note)
{
    return "QM_DATA_PATH is io_uring, but io_uring cannot be used here: " + std::string(note);
}

// Why the data path cannot use io_uring (the note above).
inline constexpr std::string_view IO_URING_NOT_BUILT = "io_uring: not available in this build";
inline constexpr std::string_view IO_URING_DROPS_COMPLETIONS = "io_uring: completions may be dropped on this kernel";
inline constexpr std::string_view IO_URING_OPERATION_MISSING = "io_uring: an operation the data path needs is missing";
// A system call that failed: "eventfd: Too many open files".
inline std::string call_failed(std::string_view call, std::string_view reason)
{
    return std::string(call) + ": " + std::string(reason);
}

}  // namespace qm::engine_text
