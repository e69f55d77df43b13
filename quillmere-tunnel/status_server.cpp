#include "quillmere-tunnel/status_server.hpp"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace qm::cli {

namespace {

// A client has this long for each read and each write; then its thread
// lets it go.
constexpr time_t CLIENT_TIMEOUT_SEC = 2;
// Threads answering requests; more clients wait for one of them.
constexpr std::size_t ANSWER_THREADS = 2;
// A request is a line and a few headers; nothing bigger is read.
constexpr std::size_t BODY_LIMIT = 1024;

constexpr const char* INDEX = "quillmere-tunnel status: /metrics /healthz /peers\n";

}  // namespace

struct StatusServer::Shared {
    httplib::Server server;
    std::shared_ptr<const StatusBoard> board;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread thread;
};

StatusServer::StatusServer(std::shared_ptr<Shared> shared, ListenAddress address)
    : shared_(std::move(shared)), address_(std::move(address))
{
}

std::variant<std::unique_ptr<StatusServer>, std::string> StatusServer::start(const ListenAddress& where,
                                                                             std::shared_ptr<const StatusBoard> board)
{
    auto shared = std::make_shared<Shared>();
    shared->board = std::move(board);
    httplib::Server& server = shared->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(ANSWER_THREADS); };
    server.set_read_timeout(CLIENT_TIMEOUT_SEC, 0);
    server.set_write_timeout(CLIENT_TIMEOUT_SEC, 0);
    server.set_keep_alive_timeout(CLIENT_TIMEOUT_SEC);
    server.set_payload_max_length(BODY_LIMIT);

    const StatusBoard* b = shared->board.get();
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(INDEX, "text/plain"); });
    server.Get("/metrics", [b](const httplib::Request&, httplib::Response& res) {
        res.set_content(b->metrics(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/healthz", [b](const httplib::Request&, httplib::Response& res) {
        const auto health = b->health();
        res.status = health.status;
        res.set_content(health.body, "text/plain; charset=utf-8");
    });
    server.Get("/peers", [b](const httplib::Request&, httplib::Response& res) {
        res.set_content(b->peers_json(), "application/json");
    });

    errno = 0;
    int port = where.port;
    const bool bound =
        port == 0 ? (port = server.bind_to_any_port(where.host)) > 0 : server.bind_to_port(where.host, port);
    if (!bound) {
        const int error = errno;
        return "cannot listen for status requests on " + where.text() +
               (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
    }

    // The thread inherits the signal mask of the thread that starts it: the
    // stop requests stay with the command's wait.
    shared->thread = std::thread([shared = shared] {
        shared->server.listen_after_bind();
        {
            std::lock_guard lock(shared->mutex);
            shared->done = true;
        }
        shared->ended.notify_all();
    });
    // Until the thread listens, a stop would not reach it: the start waits
    // for that (a moment), so that close() always ends it.
    for (int i = 0; i < 400 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::unique_ptr<StatusServer>(new StatusServer(std::move(shared), ListenAddress{where.host, port}));
}

StatusServer::~StatusServer()
{
    if (!closed_)
        close(0);
}

bool StatusServer::close(double seconds)
{
    closed_ = true;
    Shared& s = *shared_;
    s.server.stop();
    bool done = false;
    {
        std::unique_lock lock(s.mutex);
        done = s.ended.wait_for(lock, std::chrono::duration<double>(seconds), [&s] { return s.done; });
    }
    if (!s.thread.joinable())
        return done;
    if (done) {
        s.thread.join();
        return true;
    }
    // The thread keeps its share of the server until it ends.
    s.thread.detach();
    return false;
}

}  // namespace qm::cli
