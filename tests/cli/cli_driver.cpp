// The command as the tests run it: the same program, with the endpoints of a
// loopback sandbox in place of the built-in ones.
//
//   cli_driver DOH_URL [quillmere-tunnel arguments...]

#include "platform/utf8_io.hpp"
#include "quillmere-tunnel/program.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    // As the command takes them: in UTF-8 (on Windows, from the wide
    // command line).
    const auto args = qm::command_arguments(argc, argv);
    if (args.empty()) {
        std::fprintf(stderr, "usage: cli_driver DOH_URL [ARGS...]\n");
        return 64;
    }
    return qm::cli::run_program({args.begin() + 1, args.end()}, qm::Endpoints{"tunnel.test", args.front()});
}
