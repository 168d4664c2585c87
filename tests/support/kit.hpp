// Shared by the test programs, the benchmarks and the fuzz targets, free of any
// test framework: a folder that deletes itself, changes of the environment and of
// the working directory that undo themselves, and the home a vorn run is given.
#pragma once

#include "core/os/process.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::test {

namespace fs = std::filesystem;
namespace process = common::process;

// A fresh folder "<prefix>-<unique suffix>" under the system's temporary folder,
// deleted with its contents on destruction. Throws fs::filesystem_error when it
// cannot be made.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "vorn-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

  private:
    fs::path path_;
};

// The environment of this process as the tests spell it: UTF-8, where on Windows a
// lone surrogate, which no valid text holds, is written as the three bytes UTF-8
// would give it (ED A0 80 for D800), so that a value that is no text stays
// expressible. nullopt: unset. A refused change is the system's reason.
std::optional<std::string> get_env(const std::string& name);
std::expected<void, std::string> set_env(const std::string& name,
                                         const std::optional<std::string>& value);

// Sets (or with nullopt removes) a variable and restores it on destruction.
class ScopedEnv {
  public:
    // Throws std::runtime_error when the system refuses the change.
    ScopedEnv(std::string name, std::optional<std::string> value);
    // A refusal as a value, for callers that must not throw.
    static std::expected<ScopedEnv, std::string> change(std::string name,
                                                        std::optional<std::string> value);
    // A restore the system refuses ends the program: every later test would run in
    // an environment it did not ask for.
    ~ScopedEnv();
    ScopedEnv(ScopedEnv&& other) noexcept;
    ScopedEnv& operator=(ScopedEnv&&) = delete;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    ScopedEnv(std::string name, std::optional<std::string> previous, bool restores)
        : name_(std::move(name)), previous_(std::move(previous)), restores_(restores) {}
    std::string name_;
    std::optional<std::string> previous_;
    bool restores_;
};

// Makes `dir` the current folder for the object's lifetime.
class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    fs::path previous_;
};

// A run of vorn as a user's shell sees it; no outcome of it fails a test.
struct VornRun {
    std::optional<int> exit_code;  // absent when a signal ended it
    bool timed_out = false;
    // SIGKILL reached it before it ended.
    bool killed = false;
    std::string out;
    std::string err;

    bool ok() const { return exit_code == 0 && !timed_out && !killed; }
};

// A machine as the vorn program sees it: the tool's home (QEL_HOME), the user's
// home (HOME, and USERPROFILE for Windows) and the machine's name (COMPUTERNAME),
// given to every run. QEL_TRACE never is: what vorn writes to standard error is
// what the runs are judged by.
class VornHome {
  public:
    struct Layout {
        fs::path qel{};
        // Absent: the user's home of the process that runs vorn.
        std::optional<fs::path> user{};
        // Empty: the name of the machine the process that runs vorn has.
        std::string machine{};
    };

    // In a fresh temporary folder of its own: the folder is the user's home and
    // the tool's home is .qel in it, left for vorn to make.
    explicit VornHome(fs::path vorn);
    // A named machine in a fresh temporary folder of its own: the user's home is
    // user/ in it, made here, and the tool's home qel/, left for vorn to make.
    VornHome(fs::path vorn, std::string machine);
    // In folders the caller owns; nothing is made here.
    VornHome(fs::path vorn, Layout layout);

    // The temporary folder of its own; empty for folders the caller owns.
    fs::path path() const;
    const fs::path& qel() const { return layout_.qel; }
    const std::optional<fs::path>& user_home() const { return layout_.user; }
    const std::string& machine() const { return layout_.machine; }
    // The store's own repository, and an agent's worktree.
    fs::path seed_repo() const;
    fs::path worktree(std::string_view agent) const;

    // The variables each run is given.
    std::vector<std::pair<std::string, std::string>> env() const;
    process::Command command(std::vector<std::string> args,
                             std::optional<std::string> input = {}) const;
    // Runs vorn until it ends or `limit` passes; one that cannot start says why in err.
    VornRun run(std::vector<std::string> args, std::chrono::milliseconds limit,
                std::optional<std::string> input = {}) const;

  private:
    std::unique_ptr<TempDir> own_;
    fs::path vorn_;
    Layout layout_;
};

}  // namespace vorn::test
