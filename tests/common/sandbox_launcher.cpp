// Runs qm-sandbox processes on behalf of tests that cannot start the Linux
// program themselves (the Windows build of the tests under wine). It listens
// on 127.0.0.1 only:
//
//   POST /sandboxes {"args": [...], "timeout_ms": N}
//       starts one (as SandboxProcess does) and answers once it is ready:
//       {"id": <number>, "ready": "READY http=..."}; 500 with the reason when
//       it could not start.
//   DELETE /sandboxes/<number>
//       ends it (its standard input closes) and answers once it has ended.
//
//   sandbox_launcher PORT_FILE
//
// It writes the port it listens on to PORT_FILE once it listens, and runs
// until SIGTERM or SIGINT; the sandboxes still running end with it.

#include "tests/common/sandbox_process.hpp"

#include <httplib.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using qm::test::ReadyLine;
using qm::test::SandboxProcess;

// The READY line back as text; every byte of a token outside [A-Za-z0-9._-]
// as %XX, which the reader decodes, so tokens arrive unchanged.
std::string ready_text(const ReadyLine& ready)
{
    std::string text = "READY http=" + std::to_string(ready.http_port) + " relay=" + ready.relay_ip;
    for (const auto& [token, port] : ready.tunnels) {
        text += " tunnel=";
        for (const unsigned char c : token) {
            if (std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-') {
                text += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                text += hex;
            }
        }
        // Appended piece by piece: GCC 12 misreads `":" + std::to_string(port)`
        // as an overlapping copy (-Wrestrict).
        text += ':';
        text += std::to_string(port);
    }
    return text;
}

class Launcher {
public:
    // Starts a sandbox; its number, or the reason it did not start.
    void start(const std::string& body, httplib::Response& res)
    {
        const auto request = nlohmann::json::parse(body, nullptr, false);
        if (request.is_discarded() || !request.contains("args") || !request["args"].is_array()) {
            res.status = 400;
            res.body = "qm-sandbox launcher: a JSON object with \"args\" is expected";
            return;
        }
        try {
            const auto args = request["args"].get<std::vector<std::string>>();
            const auto timeout = std::chrono::milliseconds(request.value("timeout_ms", 15000));
            auto process = std::make_unique<SandboxProcess>(args, timeout);
            const std::string ready = ready_text(process->ready());
            std::lock_guard lock(mutex_);
            const long id = next_id_++;
            running_[id] = std::move(process);
            res.status = 200;
            res.set_content(nlohmann::json{{"id", id}, {"ready", ready}}.dump(), "application/json");
        } catch (const std::exception& e) {
            res.status = 500;
            res.body = e.what();
        }
    }

    // Ends a sandbox; false when there is none by that number.
    bool stop(long id)
    {
        std::unique_ptr<SandboxProcess> process;
        {
            std::lock_guard lock(mutex_);
            const auto it = running_.find(id);
            if (it == running_.end())
                return false;
            process = std::move(it->second);
            running_.erase(it);
        }
        return true;  // the sandbox ends as `process` goes
    }

private:
    std::mutex mutex_;
    long next_id_ = 1;
    std::map<long, std::unique_ptr<SandboxProcess>> running_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sandbox_launcher PORT_FILE\n");
        return 2;
    }
    // The stop signals are taken by a thread of ours, which stops the server.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    Launcher launcher;
    httplib::Server server;
    server.Post("/sandboxes",
                [&](const httplib::Request& req, httplib::Response& res) { launcher.start(req.body, res); });
    server.Delete(R"(/sandboxes/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.status = launcher.stop(std::stol(req.matches[1])) ? 200 : 404;
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "sandbox_launcher: cannot listen on 127.0.0.1\n");
        return 1;
    }
    {
        const std::string path = argv[1];
        std::ofstream(path + ".part") << port << "\n";
        std::rename((path + ".part").c_str(), path.c_str());
    }
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stops, &signal);
        server.stop();
    });
    server.listen_after_bind();
    // A stop that did not come from a signal: let the waiting thread go.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}
