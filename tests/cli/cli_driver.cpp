// The command as the tests run it: the same program, with the endpoints of a
// loopback sandbox in place of the built-in ones.
//
//   cli_driver DOH_URL [quillmere-tunnel arguments...]

#include "quillmere-tunnel/program.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: cli_driver DOH_URL [ARGS...]\n");
        return 64;
    }
    return qm::cli::run_program({argv + 2, argv + argc}, qm::Endpoints{"tunnel.test", argv[1]});
}
