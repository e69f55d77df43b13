// quillmere-tunnel: the tunnel without a window. The token comes from
// QM_TOKEN or --token-file, the rest from the environment; it runs until
// SIGINT or SIGTERM.

#include "engine/io/descriptor_limit.hpp"
#include "platform/utf8_io.hpp"
#include "quillmere-tunnel/program.hpp"

int main(int argc, char** argv)
{
    // Before anything opens a descriptor: each peer of a tunnel needs one.
    qm::raise_descriptor_limit();
    qm::use_utf8_console();
    return qm::cli::run_program(qm::command_arguments(argc, argv), qm::built_in_endpoints());
}
