// The sync log: one JSON line per sync run, with one older generation kept.
#include "core/os/file_io.hpp"
#include "core/sync/sync.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vorn::common::sync {

namespace {

using Json = nlohmann::ordered_json;

// The entries of one file, oldest first; a missing or unreadable file has none.
std::vector<SyncLogEntry> read_entries(const fs::path& path,
                                       const std::optional<std::string>& branch) {
    std::vector<SyncLogEntry> entries;
    const auto bytes = file_io::read_bytes(path);
    if (!bytes) {
        return entries;
    }
    // A view into `bytes`, which outlives the loop, so cutting lines off the front copies nothing.
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        // A last line without a newline gives npos, and the rest is then empty, which ends the
        // loop. Without this case npos + 1 would wrap to 0 and the same line would be read
        // forever.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        auto entry = parse_sync_log_line(line);
        // A blank, torn or malformed line is skipped and costs only itself. The branch must match
        // exactly; no branch given accepts every entry.
        if (entry && (!branch || entry->branch == *branch)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

}  // namespace

// Keys appear in the order they are assigned here, because the JSON type keeps insertion order.
// Line breaks inside values are escaped, so an entry takes one line however its texts read, which
// the line-by-line reader relies on.
std::string format_sync_log_line(const SyncLogEntry& entry) {
    Json steps = Json::object();
    // Written only when it ran: it is the rare repair, and older lines lack it.
    if (entry.steps.index_reset != SyncSteps{}.index_reset) {
        steps["index_reset"] = entry.steps.index_reset;
    }
    steps["stash"] = entry.steps.stash;
    steps["fetch"] = entry.steps.fetch;
    // Likewise: only a fetch that brought names to heal runs it.
    if (entry.steps.heal != SyncSteps{}.heal) {
        steps["heal"] = entry.steps.heal;
    }
    steps["rebase"] = entry.steps.rebase;
    if (entry.steps.put_back != SyncSteps{}.put_back) {
        steps["put_back"] = entry.steps.put_back;
    }
    steps["push"] = entry.steps.push;
    Json line = {
        {"ts", entry.ts},
        {"branch", entry.branch},
        {"steps", std::move(steps)},
        {"duration_ms", entry.duration_ms},
    };
    // The file list decides: a commit without files is not written at all.
    if (!entry.steps.replaced.files.empty()) {
        line["replaced"] = {{"commit", entry.steps.replaced.commit},
                            {"files", entry.steps.replaced.files}};
    }
    if (!entry.steps.kept_aside.empty()) {
        Json kept = Json::array();
        for (const auto& file : entry.steps.kept_aside) {
            kept.push_back({{"file", file.file}, {"why", file.why}});
        }
        line["kept_aside"] = std::move(kept);
    }
    if (!entry.steps.healed.renamed.empty()) {
        Json renamed = Json::array();
        for (const auto& [from, to] : entry.steps.healed.renamed) {
            renamed.push_back({{"from", from}, {"to", to}});
        }
        line["healed"] = {{"commit", entry.steps.healed.commit}, {"renamed", std::move(renamed)}};
    }
    // Replacing bad bytes keeps the line whole instead of throwing it away.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<SyncLogEntry> parse_sync_log_line(std::string_view line) {
    // The reader stops at a NUL as at the end of input: such a line is no entry.
    if (line.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // With exceptions turned off, a syntax error yields a discarded value, which is no object and
    // so fails the next check. An empty line ends the same way.
    const Json document = Json::parse(line, nullptr, false);
    if (!document.is_object()) {
        return std::nullopt;
    }
    // Gives a pointer into the parsed document, or null when the key is missing or holds something
    // other than a string. The pointers stay valid only as long as `document` does.
    const auto text = [](const Json& object, const char* key) -> const std::string* {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                           : nullptr;
    };
    const auto steps = document.find("steps");
    const auto duration = document.find("duration_ms");
    // `steps` has to be known as an object before its fields are looked up below. A duration
    // written as 12.0 is a float, not an integer, and rejects the line.
    if (steps == document.end() || !steps->is_object() || duration == document.end() ||
        !duration->is_number_integer()) {
        return std::nullopt;
    }
    // The required texts. The result at the end picks them by position, 0 for "ts" up to 5 for
    // "push", so the order here and the indexes there must change together.
    const std::array fields{text(document, "ts"),  text(document, "branch"), text(*steps, "stash"),
                            text(*steps, "fetch"), text(*steps, "rebase"),   text(*steps, "push")};
    if (std::ranges::any_of(fields, [](const std::string* field) { return field == nullptr; })) {
        return std::nullopt;
    }
    // Optional, unlike the fields above: null here means the default is used, and the line still
    // counts as an entry.
    const auto* index_reset = text(*steps, "index_reset");
    Replaced replaced;
    // Read when well formed, and otherwise left out: the steps still stand.
    if (const auto found = document.find("replaced");
        found != document.end() && found->is_object()) {
        const auto* commit = text(*found, "commit");
        const auto files = found->find("files");
        // All or nothing: one item that is not a string drops the whole record. The check comes
        // first because converting such an item to a string would throw.
        if (commit != nullptr && files != found->end() && files->is_array() &&
            std::ranges::all_of(*files, [](const Json& file) { return file.is_string(); })) {
            replaced = {*commit, files->get<std::vector<std::string>>()};
        }
    }
    std::vector<KeptAside> kept_aside;
    if (const auto found = document.find("kept_aside");
        found != document.end() && found->is_array()) {
        // Judged item by item, unlike "replaced" and "healed": a malformed item is skipped and its
        // neighbours are kept.
        for (const auto& kept : *found) {
            const auto* file = kept.is_object() ? text(kept, "file") : nullptr;
            const auto* why = kept.is_object() ? text(kept, "why") : nullptr;
            if (file != nullptr && why != nullptr) {
                kept_aside.push_back({*file, *why});
            }
        }
    }
    const auto* put_back = text(*steps, "put_back");
    const auto* heal = text(*steps, "heal");
    Healed healed;
    if (const auto found = document.find("healed"); found != document.end() && found->is_object()) {
        const auto* commit = text(*found, "commit");
        const auto renamed = found->find("renamed");
        const auto is_rename = [&](const Json& item) {
            return item.is_object() && text(item, "from") != nullptr && text(item, "to") != nullptr;
        };
        // Every item is checked before any is read, so the dereferences in the loop never meet a
        // null.
        if (commit != nullptr && renamed != found->end() && renamed->is_array() &&
            std::ranges::all_of(*renamed, is_rename)) {
            healed.commit = *commit;
            for (const auto& item : *renamed) {
                healed.renamed.push_back({*text(item, "from"), *text(item, "to")});
            }
        }
    }
    // The texts are copied out of the document here, so the entry does not depend on it after the
    // return.
    return SyncLogEntry{
        .ts = *fields[0],
        .branch = *fields[1],
        .steps = {.stash = *fields[2],
                  .fetch = *fields[3],
                  .rebase = *fields[4],
                  .push = *fields[5],
                  .index_reset = index_reset ? *index_reset : SyncSteps{}.index_reset,
                  .put_back = put_back ? *put_back : SyncSteps{}.put_back,
                  .replaced = std::move(replaced),
                  .kept_aside = std::move(kept_aside),
                  .heal = heal ? *heal : SyncSteps{}.heal,
                  .healed = std::move(healed)},
        .duration_ms = duration->get<std::int64_t>(),
    };
}

std::expected<void, std::error_code> append_sync_log(const SyncLogEntry& entry) {
    const auto home = vornery::Home::from_environment();
    const auto path = home.sync_log();
    const auto line = format_sync_log_line(entry);
    std::error_code error;
    // A failure here is not returned: the size query below overwrites `error`, and the append is
    // what reports whether the line could be written.
    fs::create_directories(path.parent_path(), error);
    // Two writers may both decide to rotate: the later rename then puts a fresh log
    // in place of the full one. Older entries are lost that way, never a line torn.
    const auto size = fs::file_size(path, error);
    // A log that does not exist yet sets `error` and is not rotated. The 1 stands for the newline.
    // Landing exactly on the limit still fits: with 101 bytes left, a 100-byte line is appended,
    // while a 101-byte line rotates first.
    if (!error && size + line.size() + 1 > kSyncLogLimit) {
        // The rename replaces the previous generation, so its entries are gone. If it fails, the
        // line still goes to the current file, which then grows past the limit instead of losing
        // the entry.
        fs::rename(path, home.previous_sync_log(), error);
    }
    return file_io::append_line(path, line);
}

// Returns the newest `count` entries, oldest first. The branch filter is applied while reading, so
// `count` means matching entries, not lines.
std::vector<SyncLogEntry> read_sync_log(std::size_t count,
                                        const std::optional<std::string>& branch) {
    const auto home = vornery::Home::from_environment();
    auto entries = read_entries(home.sync_log(), branch);
    // The older generation is read only when the current one has too few matches. Its entries go
    // in front to keep the order by age.
    if (entries.size() < count) {
        auto older = read_entries(home.previous_sync_log(), branch);
        entries.insert(entries.begin(), std::make_move_iterator(older.begin()),
                       std::make_move_iterator(older.end()));
    }
    // The surplus is cut from the old end. With `count` 5, 3 current and 4 older entries make 7,
    // so the first 2 go. A `count` of 0 skips the older file and removes everything.
    if (entries.size() > count) {
        entries.erase(entries.begin(),
                      entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - count));
    }
    return entries;
}

}  // namespace vorn::common::sync
