// Every variable the programs read is named where a user looks for it: the
// command's --help, both man pages' ENVIRONMENT entries and the README's
// environment table. The list is the one the tests keep the shell's values
// out with, and the settings read no name outside it.

#include "quillmere-tunnel/options.hpp"
#include "settings/run_settings.hpp"
#include "tests/common/clean_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qm {
namespace {

// The programs' own variables, and libcurl's proxy variables by their
// lower-case names (the forms the documents give).
std::vector<std::string> documented_variables()
{
    std::vector<std::string> names(test::PROGRAM_VARIABLES.begin(), test::PROGRAM_VARIABLES.end());
    for (const char* proxy : test::PROXY_VARIABLES) {
        std::string lower = proxy;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (std::find(names.begin(), names.end(), lower) == names.end())
            names.push_back(lower);
    }
    return names;
}

bool name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// `name` as a word of its own in `text`, not as part of a longer name.
bool has_word(std::string_view text, std::string_view name)
{
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || !name_char(text[at - 1])) && (end == text.size() || !name_char(text[end])))
            return true;
    }
    return false;
}

std::string file_text(const std::string& relative)
{
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in) << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(DocumentedVariables, HelpNamesEveryVariable)
{
    const std::string help = cli::help_text();
    const std::size_t from = help.find("\nEnvironment:");
    ASSERT_NE(from, std::string::npos) << help;
    const std::string environment = help.substr(from, help.find("\n\n", from + 1) - from);
    for (const std::string& name : documented_variables())
        EXPECT_TRUE(has_word(environment, name)) << name << " is not in --help's environment:" << environment;
}

// Each variable is an entry of its own: the tag line after a .TP in the
// ENVIRONMENT section names it (a mention in another entry's text is no entry).
TEST(DocumentedVariables, EachManPageHasAnEntryForEveryVariable)
{
    for (const char* page : {"quillmere-tunnel/quillmere-tunnel.1", "packaging/udp-ui.1"}) {
        SCOPED_TRACE(page);
        std::string tags;
        bool in_environment = false;
        bool tag_next = false;
        for (const std::string& line : lines_of(file_text(page))) {
            if (line.starts_with(".SH"))
                in_environment = line == ".SH ENVIRONMENT";
            else if (in_environment && tag_next)
                tags += line + "\n";
            tag_next = in_environment && line == ".TP";
        }
        ASSERT_FALSE(tags.empty());
        for (const std::string& name : documented_variables())
            EXPECT_TRUE(has_word(tags, name)) << name << " has no entry; the entries are:\n" << tags;
    }
}

TEST(DocumentedVariables, TheReadmeTableHasARowForEveryVariable)
{
    std::string first_cells;
    bool in_environment = false;
    for (const std::string& line : lines_of(file_text("README.md"))) {
        if (line.starts_with("#"))
            in_environment = line == "## Environment";
        else if (in_environment && line.starts_with("| "))
            first_cells += line.substr(0, line.find(" | ")) + "\n";
    }
    for (const std::string& name : documented_variables())
        EXPECT_NE(first_cells.find("`" + name + "`"), std::string::npos) << name << " has no row; the rows are for:\n"
                                                                         << first_cells;
}

// A variable the settings read but the list leaves out would go undocumented
// and leak from the shell into the tests.
TEST(DocumentedVariables, TheSettingsReadOnlyListedVariables)
{
    std::set<std::string> asked;
    (void)run_settings_from(
        [&asked](const char* name) -> std::optional<std::string> {
            asked.insert(name);
            return std::nullopt;
        },
        "tunnel.example");
    ASSERT_FALSE(asked.empty());
    const std::vector<std::string> listed = documented_variables();
    for (const std::string& name : asked)
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " is read but not listed";
}

}  // namespace
}  // namespace qm
