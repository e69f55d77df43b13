// The Windows command (the driver built for Windows) under wine, driven from
// Linux against the real qm-sandbox and a UDP echo service on loopback: what
// a Windows user sees in a console, and what only the Windows side can get
// wrong (its console control handler, its wide command line).

#include "tests/common/program_process.hpp"
#include "tests/engine/run_test_support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace qm::test {
namespace {

const std::string TOKEN = "tok-win";

long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Figures for the log, not assertions.
void print_figure(const char* what, long long ms)
{
    std::printf("[ figure   ] %s: %lld ms\n", what, ms);
    std::fflush(stdout);
}

// One run of the Windows driver under wine, in the build's own wine prefix,
// without a display. Windows console programs end their lines with "\r\n".
// wine passes the Unix environment on, so QM_TOKEN and the rest arrive as
// they would from a Windows shell; the command line reaches the program in
// UTF-8 (wine reads it in the locale's encoding).
class WindowsProgram : public ProgramProcess {
public:
    WindowsProgram(const Sandbox& sandbox, std::vector<std::string> args, std::map<std::string, std::string> env)
        : ProgramProcess(launch(sandbox, std::move(args), std::move(env)))
    {
    }

private:
    static ProgramLaunch launch(const Sandbox& sandbox, std::vector<std::string> args,
                                std::map<std::string, std::string> env)
    {
        args.insert(args.begin(), {QM_WINDOWS_CLI_DRIVER, sandbox.resolve_url()});
        env.insert({{"WINEPREFIX", QM_WINEPREFIX}, {"WINEDEBUG", "-all"}, {"LC_ALL", "C.UTF-8"}});
        return {.path = QM_WINE_LOADER,
                .args = std::move(args),
                .env = std::move(env),
                .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                .input = "",
                .keep_input_open = false,
                .line_end = "\r\n"};
    }
};

// wine itself takes a while to come up; the command's own lines follow at once.
constexpr auto START_LIMIT = 60s;

// Ctrl+C (SIGINT to wine, which hands it to the console's control handlers)
// stops the run as SIGINT stops the Linux command: "Stopping...", "Stopped",
// exit code 0, nothing on standard error, and no request left behind (a stop
// past the command's own limit would say "a request in flight is
// abandoned"). In between, a peer's datagram goes through the relay to the
// local service and its echo comes back.
TEST(WindowsCommand, RunsEchoesAPeerAndStopsOnCtrlC)
{
    const auto case_start = Clock::now();
    EchoService echo;
    Sandbox sandbox({"--tunnel", TOKEN + ":0:" + std::to_string(echo.port())});
    WindowsProgram program(sandbox, {}, {{"QM_TOKEN", TOKEN}, {"QM_BASE_URL", sandbox.origin()}});

    ASSERT_TRUE(program.wait_for_line("first HELLO sent", START_LIMIT)) << program.out() << program.err();
    print_figure("start to the first HELLO", ms_since(case_start));
    ASSERT_TRUE(sandbox.wait_for_event("hello", 5s));

    UdpPeer peer;
    const auto public_port = static_cast<std::uint16_t>(sandbox.tunnel_port(TOKEN));
    peer.send_to("ping through the Windows tunnel", public_port);
    const auto answer = peer.receive(5s);
    ASSERT_TRUE(answer) << "no echo through the tunnel\n" << program.out() << program.err();
    EXPECT_EQ(answer->data, "ping through the Windows tunnel");
    EXPECT_EQ(answer->from_port, public_port);
    ASSERT_EQ(echo.seen().size(), 1u);
    EXPECT_EQ(echo.seen()[0].data, "ping through the Windows tunnel");

    const auto stop_at = Clock::now();
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_for_exit(10s), 0) << program.out() << program.err();
    print_figure("SIGINT to exit", ms_since(stop_at));

    const std::string port = std::to_string(sandbox.tunnel_port(TOKEN));
    EXPECT_EQ(program.lines_without_stamps(),
              (std::vector<std::string>{"Fetching tunnel...",
                                        "public 127.0.0.1:" + port + " (" + sandbox.relay_ip() + ":" + port +
                                            ") -> local 127.0.0.1:" + std::to_string(echo.port()),
                                        "Running", "first HELLO sent", "Stopping...", "Stopped"}))
        << program.out();
    EXPECT_EQ(program.err(), "");
    print_figure("case", ms_since(case_start));
}

// The token file's path comes through the wide command line, so a name that
// no Windows code page spells is found; Windows' mode bits say nothing about
// who may read a file, so neither name draws the mode warning (the plain one
// is 0644 on this side); a token the service refuses ends the run with exit
// code 1 and the service's message on standard error.
TEST(WindowsCommand, ReadsTokenFilesByAnyNameWithoutAModeWarningAndARefusedTokenEndsWithOne)
{
    struct Case {
        std::string directory;
        std::string file;
    };
    const std::string pid = std::to_string(::getpid());
    for (const auto& c :
         {Case{"qm-windows-" + pid + "-\u00e9t\u00e9-\u043a\u043b\u044e\u0447", "\u4ee4\u724c-\u00fc.token"},
          Case{"qm-windows-" + pid + "-plain", "plain.token"}}) {
        SCOPED_TRACE(c.file);
        const auto case_start = Clock::now();
        Sandbox sandbox({"--tunnel", TOKEN + ":0:9"});
        const std::string refused = "not-" + TOKEN;
        const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / c.directory;
        std::filesystem::create_directories(dir);
        const std::string path = (dir / c.file).string();
        {
            std::FILE* file = std::fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fputs((refused + "\n").c_str(), file);
            std::fclose(file);
        }
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

        WindowsProgram program(sandbox, {"--token-file", path}, {{"QM_BASE_URL", sandbox.origin()}});
        const auto status = program.wait_for_exit(START_LIMIT);
        std::filesystem::remove_all(dir);

        EXPECT_EQ(status, 1) << program.out() << program.err();
        EXPECT_EQ(program.err(), "quillmere-tunnel: Invalid token\r\n");
        EXPECT_EQ(program.lines_without_stamps(), (std::vector<std::string>{"Fetching tunnel...", "Stopped"}))
            << program.out();
        // The service was asked once, with the file's token.
        const auto statuses = sandbox.events_of("status");
        ASSERT_EQ(statuses.size(), 1u) << sandbox.events();
        EXPECT_EQ(statuses[0].at("token"), refused);
        print_figure("case", ms_since(case_start));
    }
}

}  // namespace
}  // namespace qm::test
