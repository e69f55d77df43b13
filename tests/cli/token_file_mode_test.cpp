// The warning for a token file its group or others may read, on the file
// itself: its permission bits as they are now, and what is not a stored file
// (a FIFO). POSIX permissions and FIFOs: not part of the Windows build.

#include "quillmere-tunnel/token_source.hpp"
#include "tests/cli/token_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

using TokenFileModes = TokenFiles;

TEST_F(TokenFileModes, AnOpenFileIsWarnedOfAndStillRead)
{
    const std::string path = write("t", "abc\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(token_file_warning({TokenSource::Kind::file, path}, std::nullopt), std::nullopt);
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(token_file_warning({TokenSource::Kind::file, path}, std::nullopt),
              "warning: the token file " + path +
                  " is open to its group or others (mode 0644); only its owner "
                  "should read it: chmod 600 " +
                  path);
    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, path}, stdin)), "abc");
    // systemd's credentials directory is systemd's to guard.
    EXPECT_EQ(token_file_warning({TokenSource::Kind::file, path}, dir_.string()), std::nullopt);
    EXPECT_EQ(token_file_warning({TokenSource::Kind::file, path}, dir_.string() + "/"), std::nullopt);
    EXPECT_NE(token_file_warning({TokenSource::Kind::file, path}, dir_.string() + "-other"), std::nullopt);
    EXPECT_NE(token_file_warning({TokenSource::Kind::file, path}, ""), std::nullopt);

    // Nothing for what is not a stored file, nor where there is no file.
    EXPECT_EQ(token_file_warning({TokenSource::Kind::file, "-"}, std::nullopt), std::nullopt);
    EXPECT_EQ(token_file_warning({TokenSource::Kind::environment, path}, std::nullopt), std::nullopt);
    EXPECT_EQ(token_file_warning({TokenSource::Kind::file, (dir_ / "missing").string()}, std::nullopt), std::nullopt);
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_EQ(token_file_warning({TokenSource::Kind::file, fifo}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qm::cli
