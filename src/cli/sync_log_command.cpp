// The sync log, as read back by a person or a script.
#include "cli/commands.hpp"
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"

#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn::cli {

namespace {

using namespace vorn::common;

// Git's messages span lines and may hold terminal escapes; an entry stays one line.
std::string one_line(std::string text) {
    // Each control byte becomes one space, so the length stays the same: ESC followed by "[31m"
    // becomes " [31m", which a terminal shows as plain text.
    for (char& c : text) {
        // Without the cast, a UTF-8 byte such as 0xC3 would be -61 where char is signed, count as
        // less than 0x20 and be blanked.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return text;
}

// The members of the line in the file, in its order.
nlohmann::ordered_json to_json(const sync::SyncLogEntry& entry) {
    // Going through the formatter of the log keeps the two outputs alike. The last argument turns
    // parse exceptions off, so text that does not parse gives a discarded value instead of a
    // throw.
    return nlohmann::ordered_json::parse(sync::format_sync_log_line(entry), nullptr, false);
}

}  // namespace

int sync_log(const SyncLogOptions& options) {
    std::optional<std::string> branch;
    if (options.agent_id) {
        // The id is checked before a branch name is built from it. Without an agent, branch stays
        // empty and the log is read without a branch to filter by.
        if (!tracked::is_valid_id(*options.agent_id)) {
            std::cerr << tracked::to_string(tracked::TrackedError::invalid_id(*options.agent_id))
                      << '\n';
            return kExitFailed;
        }
        branch = vornery::branch_name(vornery::WorktreeKind::Agent, *options.agent_id);
    }
    const auto entries = sync::read_sync_log(options.count, branch);
    // An agent known neither to the log nor to the store is most likely a typo.
    if (branch && entries.empty() && sync::read_sync_log(1, branch).empty()) {
        // Only NoWorktree is an error here. An agent that exists but has no entries, or whose
        // status fails for another reason, goes on to an empty result and kExitOk.
        if (const auto agent = tracked::agent_sync_status(*options.agent_id);
            !agent && agent.error().kind() == tracked::TrackedError::Kind::NoWorktree) {
            std::cerr << tracked::to_string(agent.error()) << '\n';
            return kExitFailed;
        }
    }
    if (options.as_json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& entry : entries) {
            list.push_back(to_json(entry));
        }
        // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would
        // throw. With no entries this prints "[]", so a script still gets valid JSON.
        std::cout << list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << '\n';
        return kExitOk;
    }
    for (const auto& entry : entries) {
        std::cout << one_line(entry.ts) << ' ' << one_line(entry.branch);
        // A default SyncSteps serves as the reference: a step still at its default value is left
        // out. Stash, fetch, rebase and push are printed for every entry.
        if (entry.steps.index_reset != sync::SyncSteps{}.index_reset) {
            std::cout << " index reset " << one_line(entry.steps.index_reset) << ',';
        }
        std::cout << " stash " << one_line(entry.steps.stash) << ", fetch "
                  << one_line(entry.steps.fetch);
        if (entry.steps.heal != sync::SyncSteps{}.heal) {
            std::cout << ", heal " << one_line(entry.steps.heal);
        }
        std::cout << ", rebase " << one_line(entry.steps.rebase);
        // The optional steps after stash bring their own leading comma, while index reset, which
        // comes before it, ends with one. The line therefore reads correctly whichever of them are
        // missing.
        if (entry.steps.put_back != sync::SyncSteps{}.put_back) {
            std::cout << ", put back " << one_line(entry.steps.put_back);
        }
        std::cout << ", push " << one_line(entry.steps.push) << " (" << entry.duration_ms
                  << " ms)\n";
        const auto& healed = entry.steps.healed;
        // Details follow their entry on lines indented by two spaces. All renames of an entry
        // share one commit.
        for (const auto& [from, to] : healed.renamed) {
            std::cout << "  renamed upstream's " << tracked::quoted(from) << " to "
                      << tracked::quoted(to) << " in commit " << one_line(healed.commit) << '\n';
        }
        const auto& replaced = entry.steps.replaced;
        for (const auto& file : replaced.files) {
            std::cout << "  replaced upstream's " << one_line(file) << ", still in commit "
                      << one_line(replaced.commit) << '\n';
        }
        // Unlike the replaced files, which share a commit, each file kept aside has its own
        // reason.
        for (const auto& kept : entry.steps.kept_aside) {
            std::cout << "  kept aside " << one_line(kept.file) << ": " << one_line(kept.why)
                      << '\n';
        }
    }
    return kExitOk;
}

}  // namespace vorn::cli
