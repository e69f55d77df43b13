#pragma once

// A folder of token files for one test, gone when the test ends, and a
// loaded token or the usage error as one text to compare.

#include "quillmere-tunnel/token_source.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

namespace qm::cli {

class TokenFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("qm-token-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) const
    {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    std::filesystem::path dir_;
};

inline std::string token_or_error(const std::variant<std::string, UsageError>& result)
{
    if (const auto* e = std::get_if<UsageError>(&result))
        return "error: " + e->message;
    return std::get<std::string>(result);
}

}  // namespace qm::cli
