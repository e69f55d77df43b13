#include "tests/common/sandbox_process.hpp"

// The sandbox is the Linux program, which a Windows process cannot run as a
// child of its own: the sandbox launcher on the Linux side runs it on the
// test's behalf. POST /sandboxes starts one and answers with its number and
// READY line; DELETE /sandboxes/<number> ends it.

#include <httplib.h>

#include <cstdlib>
#include <stdexcept>

namespace qm::test {

namespace {

// "127.0.0.1:<port>" from QM_SANDBOX_LAUNCHER.
httplib::Client launcher_client(std::chrono::milliseconds timeout)
{
    const char* address = std::getenv("QM_SANDBOX_LAUNCHER");
    if (address == nullptr || *address == '\0')
        throw std::runtime_error("qm-sandbox: QM_SANDBOX_LAUNCHER is not set (scripts/windows_test.sh sets it)");
    httplib::Client client(std::string("http://") + address);
    client.set_connection_timeout(5);
    // The launcher answers once the READY line is in, or the wait for it is over.
    client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout).count() + 30);
    return client;
}

}  // namespace

SandboxProcess::SandboxProcess(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    auto client = launcher_client(timeout);
    const nlohmann::json request{{"args", args}, {"timeout_ms", timeout.count()}};
    const auto res = client.Post("/sandboxes", request.dump(), "application/json");
    if (!res)
        throw std::runtime_error("qm-sandbox: the launcher does not answer: " + httplib::to_string(res.error()));
    if (res->status != 200)
        throw std::runtime_error(res->body);
    const auto answer = nlohmann::json::parse(res->body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("id") || !answer.contains("ready"))
        throw std::runtime_error("qm-sandbox: unexpected launcher answer: " + res->body);
    pid_ = answer["id"].get<pid_t>();
    const auto ready = parse_ready_line(answer["ready"].get<std::string>());
    if (!ready) {
        stop();
        throw std::runtime_error("qm-sandbox: unexpected first line: " + answer["ready"].get<std::string>());
    }
    ready_ = *ready;
}

SandboxProcess::~SandboxProcess()
{
    stop();
}

void SandboxProcess::stop()
{
    if (pid_ < 0)
        return;
    auto client = launcher_client(std::chrono::seconds(15));
    client.Delete("/sandboxes/" + std::to_string(pid_));
    pid_ = -1;
}

}  // namespace qm::test
