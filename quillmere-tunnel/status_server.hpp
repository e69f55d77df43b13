#pragma once

// The status endpoint: an HTTP server on threads of its own that answers
// from a StatusBoard. It never waits on the command, and the command never
// waits on it: a slow or stuck client holds one of its threads until its
// read or write time-out, nothing more.
//
//   GET /metrics  the Prometheus text exposition
//   GET /healthz  200 "ok", or 503 with the reasons
//   GET /peers    the open sessions as JSON

#include "quillmere-tunnel/status_board.hpp"
#include "quillmere-tunnel/status_listen.hpp"

#include <memory>
#include <string>
#include <variant>

namespace qm::cli {

class StatusServer {
public:
    // Listens on `where` and serves from `board` until close(). The error's
    // text when the address cannot be had.
    static std::variant<std::unique_ptr<StatusServer>, std::string> start(const ListenAddress& where,
                                                                          std::shared_ptr<const StatusBoard> board);
    ~StatusServer();  // close(0) unless closed

    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // The address listened on, with the port the system chose for port 0.
    const ListenAddress& address() const { return address_; }

    // Stops listening and waits up to `seconds` for the threads answering
    // requests; true when they have all ended. Otherwise they are left to
    // end by themselves (their client's time-out), holding what they use.
    bool close(double seconds);

private:
    struct Shared;
    StatusServer(std::shared_ptr<Shared> shared, ListenAddress address);

    std::shared_ptr<Shared> shared_;
    ListenAddress address_;
    bool closed_ = false;
};

}  // namespace qm::cli
