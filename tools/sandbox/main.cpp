// qm-sandbox: the Quillmere service and relay on loopback, in one process,
// so the client can run a whole tunnel on one machine. See --help.

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "event_log.hpp"
#include "http_api.hpp"
#include "options.hpp"
#include "relay.hpp"
#include "stop_signal.hpp"

namespace {

using namespace qm::sandbox;

// Tokens go into the READY line as is when they are plain; other bytes
// (blanks, ':', '=', non-ASCII) as %XX, so the line stays one word per item.
std::string ready_word(const std::string& token)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : token) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~')
            out += static_cast<char>(c);
        else
            out.append({'%', hex[c >> 4], hex[c & 15]});
    }
    return out;
}

// Blocks until SIGINT/SIGTERM, the end of stdin (when asked), or the HTTP
// server's failure. The signals are blocked in every thread and taken here.
void wait_for_stop(const sigset_t& signals, bool watch_stdin, const std::atomic<bool>& http_failed)
{
    bool stdin_open = watch_stdin;
    while (!http_failed) {
        const timespec tick{0, 50'000'000};
        if (::sigtimedwait(&signals, nullptr, &tick) > 0)
            return;
        if (!stdin_open)
            continue;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 0) <= 0)
            continue;
        char sink[4096];
        if (::read(STDIN_FILENO, sink, sizeof sink) <= 0)
            return;  // the harness that started us is gone
    }
}

// SIGINT and SIGTERM blocked, to be taken by wait_for_stop; called before
// any thread starts, so every thread inherits the mask.
sigset_t block_stop_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return signals;
}

// Binds the HTTP server on 127.0.0.1 (any free port for 0); the bound port.
int bind_http(httplib::Server& server, int port)
{
    int http_port = port;
    if (http_port == 0)
        http_port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", http_port))
        http_port = -1;
    if (http_port < 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    return http_port;
}

// READY http=PORT relay=IP tunnel=TOKEN:PORT ...
std::string ready_line(int http_port, const Options& options, const std::vector<TunnelSetup>& tunnels)
{
    std::string line = "READY http=" + std::to_string(http_port) + " relay=" + options.relay_ip;
    for (const auto& t : tunnels)
        line += " tunnel=" + ready_word(t.token) + ":" + std::to_string(t.public_port);
    return line;
}

int run(const Options& options)
{
    const sigset_t signals = block_stop_signals();

    EventLog log(options.verbose);
    StopSignal stop;
    Relay relay(options.relay_ip_bytes, options.tunnels, options.downstream, log);

    httplib::Server server;
    // A stalled status request holds a worker until the stop; leave plenty.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_keep_alive_timeout(1);
    const auto tunnels = relay.tunnels();  // with their bound public ports
    install_routes(server, options, tunnels, relay, log, stop);

    const int http_port = bind_http(server, options.http_port);

    relay.start();
    std::atomic<bool> http_failed{false};
    std::thread http_thread([&] {
        if (!server.listen_after_bind())
            http_failed = true;
    });

    // Sockets are bound and listening: clients may connect from now on.
    std::cout << ready_line(http_port, options, tunnels) << std::endl;

    wait_for_stop(signals, options.exit_on_stdin_eof, http_failed);

    // Release delayed and stalled handlers first: the server waits for them.
    stop.request();
    server.stop();
    http_thread.join();
    relay.stop();
    if (options.verbose)
        std::cerr << "qm-sandbox: stopped" << std::endl;
    return http_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const std::invalid_argument& e) {
        const std::string why = e.what();
        if (why.empty()) {
            std::cout << usage();
            return 0;
        }
        std::cerr << "qm-sandbox: " << why << "\n\n" << usage();
        return 2;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "qm-sandbox: " << e.what() << std::endl;
        return 1;
    }
}
