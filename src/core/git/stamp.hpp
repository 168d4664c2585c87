// The machine stamp of commits: where and in what project a commit was made.
#pragma once

#include "core/os/machine.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::common::git {

namespace fs = std::filesystem;

// The name a stamp gives its machine.
using machine::machine_name;

struct MachineStamp {
    std::string machine{};
    std::string project{};
    std::optional<std::string> branch{};
    std::optional<std::string> head_sha{};
    std::optional<std::string> head_subject{};

    [[nodiscard]] static MachineStamp collect(const fs::path& dir);
    [[nodiscard]] static MachineStamp current();
    [[nodiscard]] std::string render(bool omit_project) const;
};

}  // namespace vorn::common::git
