#pragma once

#include "tests/common/env_var.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace qm::test {

// Sets (or, with nullopt, unsets) an environment variable for the scope and
// puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str()))
            saved_ = old;
        set(value);
    }
    ~ScopedEnv() { set(saved_); }

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) const
    {
        if (value)
            set_env(name_, *value);
        else
            unset_env(name_);
    }

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace qm::test
