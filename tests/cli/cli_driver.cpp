// The command as the tests run it: the same program, with the endpoints of a
// loopback sandbox in place of the built-in ones.
//
//   cli_driver DOH_URL [quillmere-tunnel arguments...]
//
// CLI_DRIVER_RENEW_SEC in its environment shortens the renewal period, so
// that a test sees a second renewal within seconds.

#include "platform/utf8_io.hpp"
#include "quillmere-tunnel/program.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // As the command takes them: in UTF-8 (on Windows, from the wide
    // command line).
    const auto args = qm::command_arguments(argc, argv);
    if (args.empty()) {
        std::fprintf(stderr, "usage: cli_driver DOH_URL [ARGS...]\n");
        return 64;
    }
    qm::RunTiming timing;
    if (const char* renew = std::getenv("CLI_DRIVER_RENEW_SEC"))
        timing.renew_period = std::strtod(renew, nullptr);
    return qm::cli::run_program({args.begin() + 1, args.end()}, qm::Endpoints{"tunnel.test", args.front()}, timing);
}
