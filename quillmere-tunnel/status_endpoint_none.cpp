#include "quillmere-tunnel/status_board.hpp"
#include "quillmere-tunnel/status_server.hpp"

namespace qm::cli {

// A build without the status endpoint: --status-listen is no option there,
// so no board is ever made and no server started; these keep the one
// interface that the command's reports are written against.

struct StatusBoard::Metrics {};

StatusBoard::StatusBoard() = default;
StatusBoard::~StatusBoard() = default;

void StatusBoard::run_started() {}
void StatusBoard::event(const StatusEvent&) {}
void StatusBoard::figures(const TrafficFigures&) {}
void StatusBoard::retry_wait(int) {}

std::string StatusBoard::metrics() const
{
    return {};
}

StatusBoard::Answer StatusBoard::health() const
{
    return {};
}

std::string StatusBoard::peers_json() const
{
    return {};
}

struct StatusServer::Shared {};

std::variant<std::unique_ptr<StatusServer>, std::string> StatusServer::start(const ListenAddress&,
                                                                             std::shared_ptr<const StatusBoard>)
{
    return std::string("the status endpoint is not part of this build");
}

StatusServer::~StatusServer() = default;

bool StatusServer::close(double)
{
    return true;
}

}  // namespace qm::cli
