// Reading the token: from the environment as it is, from a file or standard
// input trimmed as the window trims it, and the refusals of an unusable file.

#include "quillmere-tunnel/token_source.hpp"
#include "tests/cli/token_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

TEST_F(TokenFiles, AreReadWholeAndTrimmed)
{
    const struct {
        const char* content;
        const char* token;
    } cases[] = {
        {"abc", "abc"},
        {"abc\n", "abc"},
        {"\r\n  abc def\t\r\n\n", "abc def"},  // inner blanks stay
        {"\u2028abc\u3000", "abc"},
        {"t\xff\n", "t\xff"},  // bytes that are not UTF-8 are kept as they are
        {"\xEF\xBB\xBF"
         "abc\r\n",
         "abc"},  // a byte order mark (Notepad's UTF-8) is dropped
        {"\xEF\xBB\xBF \xEF\xBB\xBF"
         "abc",
         "\xEF\xBB\xBF"
         "abc"},  // only at the very start
    };
    for (const auto& c : cases) {
        const std::string path = write("t", c.content);
        EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, path}, stdin)), c.token) << c.content;
    }
}

TEST_F(TokenFiles, UnusableFilesAreUsageErrors)
{
    const std::string blank = write("blank", " \n\t\u00a0\n");
    const std::string empty = write("empty", "");
    const std::string large = write("large", std::string(MAX_TOKEN_FILE_BYTES + 1, 'x'));
    const std::string exact = write("exact", std::string(MAX_TOKEN_FILE_BYTES, 'x'));
    const std::string missing = (dir_ / "missing").string();
    const std::string directory = dir_.string();

    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, blank}, stdin)),
              "error: no token: the token file " + blank + " holds only blanks");
    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, empty}, stdin)),
              "error: no token: the token file " + empty + " holds only blanks");
    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, large}, stdin)),
              "error: no token: the token file " + large + " is larger than 65536 bytes");
    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, exact}, stdin)), std::string(MAX_TOKEN_FILE_BYTES, 'x'));
    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, missing}, stdin)),
              "error: cannot read the token file " + missing + ": No such file or directory");
    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, directory}, stdin)),
              "error: cannot read the token file " + directory + ": Is a directory");
}

// As ssh warns of a key file: any permission of the group or of others.
TEST(TokenFileWarning, ForAnyGroupOrOtherPermission)
{
    const std::string open = "warning: the token file /etc/t is open to its group or others (mode ";
    const std::string tail = "); only its owner should read it: chmod 600 /etc/t";
    const struct {
        unsigned mode;
        std::optional<std::string> warning;
    } cases[] = {
        {0600, std::nullopt},          {0400, std::nullopt},
        {0700, std::nullopt},          {0000, std::nullopt},
        {0100600, std::nullopt},  // the file type bits do not count
        {0640, open + "0640" + tail},  {0604, open + "0604" + tail},
        {0644, open + "0644" + tail},  {0620, open + "0620" + tail},
        {0601, open + "0601" + tail},  {0610, open + "0610" + tail},
        {0777, open + "0777" + tail},  {0100644, open + "0644" + tail},
        {04640, open + "4640" + tail},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_token_file_warning("/etc/t", c.mode), c.warning) << std::oct << c.mode;
}

// A file that only its owner may read draws no warning; on Windows, whose
// files have no such bits, no file does.
TEST_F(TokenFiles, AFileOnlyItsOwnerMayReadDrawsNoWarning)
{
    const std::string path = write("t", "abc\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(token_file_warning({TokenSource::Kind::file, path}, std::nullopt), std::nullopt);
}

TEST(TokenSources, DashReadsTheGivenStandardInput)
{
    std::FILE* input = std::tmpfile();
    ASSERT_NE(input, nullptr);
    std::fputs("  piped-token\n", input);
    std::rewind(input);
    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, "-"}, input)), "piped-token");
    std::fclose(input);

    std::FILE* nothing = std::tmpfile();
    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::file, "-"}, nothing)),
              "error: no token: standard input holds only blanks");
    std::fclose(nothing);
}

TEST(TokenSources, TheEnvironmentsTokenIsTakenAsParsed)
{
    EXPECT_EQ(token_or_error(load_token({TokenSource::Kind::environment, "abc"}, nullptr)), "abc");
}

}  // namespace
}  // namespace qm::cli
