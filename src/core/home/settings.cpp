// settings.json: the "sync" member is ours; every other member is carried through.
#include "core/home/settings.hpp"

#include "core/base/text.hpp"
#include "core/home/settings_text.hpp"
#include "core/home/vornery.hpp"
#include "core/os/file_io.hpp"
#include "core/os/file_lock.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace vorn::common::vornery {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateTexts{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

using settings_text::kMaxDepth;

// The document when the bytes are UTF-8 JSON holding an object; nullopt otherwise.
std::optional<Json> parse_object(std::string_view bytes) {
    // The reader stops at a NUL byte as at the end of input; JSON never holds a raw
    // one, so the bytes after it must not be silently dropped.
    if (!text::is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    bool too_deep = false;
    const Json::parser_callback_t watch_depth = [&too_deep](int depth, Json::parse_event_t event,
                                                            Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            too_deep = true;
        }
        return true;
    };
    Json document = Json::parse(bytes, watch_depth, false);
    if (too_deep || document.is_discarded() || !document.is_object()) {
        return std::nullopt;
    }
    return document;
}

// Each reader leaves the field alone when its key is missing and reports whether the
// value present is acceptable.
bool read_state(const Json& sync, SyncState& field) {
    const auto it = sync.find("state");
    if (it == sync.end()) {
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    const auto state = parse_sync_state(it->get_ref<const std::string&>());
    if (!state) {
        return false;
    }
    field = *state;
    return true;
}

bool read_text(const Json& sync, const char* key, std::optional<std::string>& field) {
    const auto it = sync.find(key);
    if (it == sync.end()) {
        return true;
    }
    if (it->is_null()) {
        field.reset();
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    field = it->get<std::string>();
    return true;
}

// Integers written as such only: 1.0 and 1e0 parse as floating point and fail.
bool read_counter(const Json& sync, const char* key, std::uint32_t& field) {
    const auto it = sync.find(key);
    if (it == sync.end()) {
        return true;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        field = static_cast<std::uint32_t>(value);
        return true;
    }
    if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
        field = 0;  // "-0"
        return true;
    }
    return false;
}

std::optional<SyncSettings> decode(const Json& sync) {
    if (!sync.is_object()) {
        return std::nullopt;
    }
    SyncSettings s;
    const bool ok = read_state(sync, s.state) && read_text(sync, "remote_url", s.remote_url) &&
                    read_text(sync, "last_prompted_ts", s.last_prompted_ts) &&
                    read_text(sync, "remind_after_ts", s.remind_after_ts) &&
                    read_text(sync, "acked_ts", s.acked_ts) &&
                    read_counter(sync, "consecutive_failures", s.consecutive_failures) &&
                    read_counter(sync, "recovered_aborts", s.recovered_aborts) &&
                    read_text(sync, "last_failure_ts", s.last_failure_ts) &&
                    read_text(sync, "last_failure_reason", s.last_failure_reason) &&
                    read_text(sync, "next_retry_after_ts", s.next_retry_after_ts);
    if (!ok) {
        return std::nullopt;
    }
    return s;
}

Json text_or_null(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json encode(const SyncSettings& s) {
    Json sync = Json::object();
    sync["state"] = std::string(to_string(s.state));
    sync["remote_url"] = text_or_null(s.remote_url);
    sync["last_prompted_ts"] = text_or_null(s.last_prompted_ts);
    sync["remind_after_ts"] = text_or_null(s.remind_after_ts);
    sync["acked_ts"] = text_or_null(s.acked_ts);
    sync["consecutive_failures"] = s.consecutive_failures;
    sync["recovered_aborts"] = s.recovered_aborts;
    sync["last_failure_ts"] = text_or_null(s.last_failure_ts);
    sync["last_failure_reason"] = text_or_null(s.last_failure_reason);
    sync["next_retry_after_ts"] = text_or_null(s.next_retry_after_ts);
    return sync;
}

// Only text that is not UTF-8 (in a field of the record) can make rendering fail.
std::expected<std::string, std::error_code> render(const Json& document) {
    try {
        return document.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
}

std::expected<std::string, std::error_code> render_with_sync(std::optional<Json> document,
                                                             const SyncSettings& settings) {
    if (!document) {
        document = Json::object();
    }
    (*document)["sync"] = encode(settings);
    return render(*document);
}

bool is_missing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

}  // namespace

std::string_view to_string(SyncState state) {
    for (const auto& [value, text] : kStateTexts) {
        if (value == state) {
            return text;
        }
    }
    return "unset";
}

std::optional<SyncState> parse_sync_state(std::string_view text) {
    for (const auto& [value, known] : kStateTexts) {
        if (known == text) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {

// The home the environment names, made when missing, as the settings have it.
Home made_home() {
    auto home = Home::from_environment();
    make_folder(home, Folder::Home);
    return home;
}

}  // namespace

fs::path settings_path() {
    return made_home().settings_file();
}

SyncSettings settings_text::decode(std::string_view bytes) {
    const auto document = parse_object(bytes);
    if (!document) {
        return {};
    }
    const auto sync = document->find("sync");
    if (sync == document->end()) {
        return {};
    }
    return vornery::decode(*sync).value_or(SyncSettings{});
}

std::expected<std::string, std::error_code> settings_text::encode(
    std::optional<std::string_view> existing, const SyncSettings& settings) {
    return render_with_sync(existing ? parse_object(*existing) : std::nullopt, settings);
}

SyncSettings load_sync_settings() {
    return load_sync_settings(made_home());
}

SyncSettings load_sync_settings(const Home& home) {
    const auto bytes = file_io::read_bytes(home.settings_file());
    if (!bytes) {
        return {};
    }
    return settings_text::decode(*bytes);
}

std::uint32_t retire_after_days(const Home& home) {
    const auto bytes = file_io::read_bytes(home.settings_file());
    const auto document = bytes ? parse_object(*bytes) : std::nullopt;
    if (!document) {
        return kRetireAfterDays;
    }
    const auto worktrees = document->find("worktrees");
    if (worktrees == document->end() || !worktrees->is_object()) {
        return kRetireAfterDays;
    }
    std::uint32_t days = kRetireAfterDays;
    return read_counter(*worktrees, "retire_after_days", days) ? days : kRetireAfterDays;
}

std::expected<SyncSettings, std::string> read_sync_settings(const Home& home) {
    const auto bytes = file_io::read_bytes(home.settings_file());
    if (!bytes) {
        if (is_missing(bytes.error())) {
            return SyncSettings{};
        }
        return std::unexpected("cannot be read: " + bytes.error().message());
    }
    const auto document = parse_object(*bytes);
    if (!document) {
        return std::unexpected(std::string("holds no JSON object"));
    }
    const auto sync = document->find("sync");
    if (sync == document->end()) {
        return SyncSettings{};
    }
    if (auto settings = vornery::decode(*sync)) {
        return *settings;
    }
    return std::unexpected(std::string("its \"sync\" member is not in the form vorn writes"));
}

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
    return save_sync_settings(made_home(), settings);
}

std::expected<void, std::error_code> save_sync_settings(const Home& home,
                                                        const SyncSettings& settings) {
    const fs::path path = home.settings_file();
    const auto existing = file_io::read_bytes(path);
    // A file that exists but cannot be read cannot be kept either: leave it alone.
    if (!existing && !is_missing(existing.error())) {
        return std::unexpected(existing.error());
    }
    auto document = existing ? parse_object(*existing) : std::nullopt;
    // Whatever else the user kept in the file is not ours to throw away.
    const bool keep_backup = existing && !document;
    const auto text = render_with_sync(std::move(document), settings);
    if (!text) {
        return std::unexpected(text.error());
    }
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    // Saves may overlap (hooks of several agents run at once): each writes a
    // temporary file of its own, so that a reader never meets a half-written one.
    if (keep_backup) {
        fs::path backup = path;
        backup += ".bak";
        if (auto kept = file_io::replace_file(backup, *existing); !kept) {
            return kept;
        }
    }
    return file_io::replace_file(path, *text);
}

std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
    // Holders only read and write one small file. Should the lock still be out of
    // reach, the change goes ahead unguarded rather than be dropped.
    constexpr std::chrono::seconds kWait{10};
    const auto home = made_home();
    const auto lock = file_lock::FileLock::acquire(home.lock("settings"), kWait);
    auto settings = load_sync_settings(home);
    change(settings);
    return save_sync_settings(home, settings);
}

}  // namespace vorn::common::vornery
