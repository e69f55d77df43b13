#pragma once

// One lambda per alternative of a std::variant, for std::visit:
//
//   std::visit(overloaded{[](const StageEvent& e) { ... }, [](const StoppedEvent&) { ... }}, event);
//
// Write one branch per alternative and no catch-all `auto` branch, so that a
// new alternative makes every visit that misses it fail to compile.

namespace qm {

template <class... Branches> struct overloaded : Branches... {
    using Branches::operator()...;
};

}  // namespace qm
