// What sync set aside from an agent's worktree, and putting it back.
#include "cli/commands.hpp"
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

namespace vorn::cli {

namespace {

using namespace vorn::common;

// Lists, restores and drops the entries set aside for one agent, and prints each outcome for a
// person or, for the list, as JSON. The commands hand the id to the store and leave through fail
// when it returns an error. Entries are addressed by the number the list prints, so a user lists
// first and then restores or drops by that number.
int fail(const tracked::TrackedError& error) {
    std::cerr << tracked::to_string(error) << '\n';
    return kExitFailed;
}

// Builds the name from the id alone, for messages; the store is not asked whether such a branch
// exists.
std::string agent_branch(const std::string& agent_id) {
    return vornery::branch_name(vornery::WorktreeKind::Agent, agent_id);
}

std::string count_of_files(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

}  // namespace

int agent_set_aside(const std::string& agent_id, bool as_json) {
    const auto entries = tracked::list_set_aside(agent_id);
    if (!entries) {
        return fail(entries.error());
    }
    // The JSON form is settled before the test for no entries, so an empty result prints as [] and
    // a program reading it still gets valid JSON.
    if (as_json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& entry : *entries) {
            // Braced pairs that each start with a string become one JSON object, and the ordered
            // type prints the keys in the order written here.
            list.push_back({{"n", entry.n},
                            {"ts", entry.ts},
                            {"stash", entry.stash_ref},
                            {"commit", entry.commit},
                            {"files", entry.files}});
        }
        std::cout << list.dump(2) << '\n';
        return kExitOk;
    }
    if (entries->empty()) {
        std::cout << "nothing set aside from " << agent_branch(agent_id) << '\n';
        return kExitOk;
    }
    // The entry's number comes first on its line because restore and drop take it as their
    // argument; file names follow, indented by two spaces.
    for (const auto& entry : *entries) {
        std::cout << entry.n << ' ' << entry.ts << ' ' << entry.stash_ref << ' '
                  << count_of_files(entry.files.size()) << '\n';
        for (const auto& file : entry.files) {
            std::cout << "  " << file << '\n';
        }
    }
    return kExitOk;
}

int agent_restore(const std::string& agent_id, std::size_t n) {
    const auto restored = tracked::restore_set_aside(agent_id, n);
    if (!restored) {
        return fail(restored.error());
    }
    // A restore can succeed and still not put each file in its old place, so the three lists below
    // tell the user which files came back, which landed under another name and which were left
    // alone.
    const auto& entry = restored->entry;
    std::cout << "restored entry " << entry.n << " of " << agent_branch(agent_id) << " ("
              << entry.ts << ", " << count_of_files(entry.files.size())
              << ") and dropped it from the stash\n";
    for (const auto& file : restored->restored) {
        std::cout << "  restored " << file << '\n';
    }
    for (const auto& [file, beside] : restored->put_beside) {
        std::cout << "  put beside " << file << " as " << beside << " (" << file
                  << " holds other content now)\n";
    }
    for (const auto& file : restored->left_as_is) {
        std::cout << "  left " << file << " as it is (the entry deleted it; it holds other "
                  << "content now)\n";
    }
    return kExitOk;
}

int agent_drop_set_aside(const std::string& agent_id, std::optional<std::size_t> n,
                         std::optional<std::size_t> older_than_days) {
    // The two flags are equal when both options are given or neither is. Both cases end here,
    // before the store is touched, and below this point a missing `n` means older_than_days holds
    // a value.
    if (n.has_value() == older_than_days.has_value()) {
        std::cerr << "vorn: drop-set-aside takes an entry number or --older-than <days>d "
                     "(see --help)\n";
        return kExitUsage;
    }
    const auto branch = agent_branch(agent_id);
    if (n) {
        const auto dropped = tracked::drop_set_aside(agent_id, *n);
        if (!dropped) {
            return fail(dropped.error());
        }
        std::cout << "dropped entry " << dropped->n << " of " << branch << " (" << dropped->ts
                  << ", " << count_of_files(dropped->files.size()) << ") from the stash\n";
        return kExitOk;
    }
    // The multiplication is done in 64 bits: 3 days become 3 * 86400 = 259200 seconds.
    constexpr std::int64_t kDay = 24 * 60 * 60;
    const auto days = *older_than_days;
    const auto dropped = tracked::drop_set_aside_older_than(
        agent_id, std::chrono::seconds(static_cast<std::int64_t>(days) * kDay));
    if (!dropped) {
        return fail(dropped.error());
    }
    const auto age = std::to_string(days) + (days == 1 ? " day" : " days");
    // Finding nothing old enough is a success, with its own message in place of a count of zero.
    if (dropped->empty()) {
        std::cout << "nothing set aside from " << branch << " is older than " << age << '\n';
        return kExitOk;
    }
    std::cout << "dropped " << dropped->size() << (dropped->size() == 1 ? " entry" : " entries")
              << " of " << branch << " older than " << age << " from the stash:\n";
    for (const auto& entry : *dropped) {
        std::cout << "  " << entry.n << ' ' << entry.ts << ' ' << count_of_files(entry.files.size())
                  << '\n';
    }
    return kExitOk;
}

}  // namespace vorn::cli
