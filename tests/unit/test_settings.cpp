// settings.json: loading the "sync" record, saving it while keeping the rest.
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/file_io.hpp"
#include "support/test_support.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vorn::common::vornery {
namespace {

using test::TempHome;

// The exact bytes a default record is rendered to, field order included. Nested fields sit four
// spaces deep and the closing brace two, because the record is a member of the top-level object.
// The first line carries no indent, since document_of or the text before it supplies that.
constexpr std::string_view kDefaultSync = R"("sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  })";

// Indents only the first member. A caller with more members brings the commas, newlines and
// two-space indents itself, as in "\"other\": 1,\n  " followed by kDefaultSync. The document ends
// at the closing brace, with no newline after it.
std::string document_of(std::string_view members) {
    return "{\n  " + std::string(members) + "\n}";
}

// Each test gets a fresh home, so no settings file or backup carries over. The load and save calls
// that take no home work on this one, which is why path() and backup() can check their results.
class SettingsFile : public ::testing::Test {
  protected:
    fs::path path() const { return home_.path() / "settings.json"; }
    fs::path backup() const { return home_.path() / "settings.json.bak"; }
    void write(std::string_view bytes) const { test::write_file(path(), bytes); }
    std::string read() const { return test::read_file(path()); }

  private:
    TempHome home_;
};

TEST_F(SettingsFile, MissingFileLoadsDefaultsAndSaveWritesTheDefaultDocument) {
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    // Loading must not create the file as a side effect.
    EXPECT_FALSE(fs::exists(path()));
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(), document_of(kDefaultSync));
    EXPECT_FALSE(fs::exists(backup()));
    // The temporary name depends on the calling thread, so asking for it here, on the thread that
    // saved, gives the very name the save used.
    EXPECT_FALSE(fs::exists(file_io::private_temp_path(path())));
}

TEST_F(SettingsFile, SaveAppendsSyncAfterOtherMembers) {
    write(R"({"other":1})");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(), document_of("\"other\": 1,\n  " + std::string(kDefaultSync)));
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SettingsFile, SyncKeepsItsPlaceAndOtherMembersKeepTheirValues) {
    // "sync" comes first here and must stay first, with its unknown "colour" gone. The other
    // members keep their order but not their spacing: filled containers are spread over lines,
    // while {} and [] stay on one.
    write(R"({"sync":{"state":"enabled","colour":"blue"},"b":[1,{},[]],"a":{"k":"v","n":null}})");
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(), document_of(std::string(kDefaultSync) + R"(,
  "b": [
    1,
    {},
    []
  ],
  "a": {
    "k": "v",
    "n": null
  })"));
}

TEST_F(SettingsFile, OtherMembersAreRenderedFromTheirParsedValues) {
    // Values whose spelling can change on a round trip. The two 64-bit limits must stay exact; the
    // 21-digit number fits no 64-bit integer and comes back as a double, 1.2345678901234568e+20.
    write(
        "{\"s\": \"\\u0001\\b\\f\\n\\r\\t\\\"\\\\\\/\\u00e9\xE2\x82\xAC\x7F\", "
        "\"max\": 18446744073709551615, \"min\": -9223372036854775808, "
        "\"big\": 123456789012345678901, \"f\": 1.50, \"e\": 2E3, \"t\": true}");
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(),
              document_of("\"s\": \"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\xC3\xA9\xE2\x82\xAC\x7F\",\n"
                          "  \"max\": 18446744073709551615,\n"
                          "  \"min\": -9223372036854775808,\n"
                          "  \"big\": 1.2345678901234568e+20,\n"
                          "  \"f\": 1.5,\n"
                          "  \"e\": 2000.0,\n"
                          "  \"t\": true,\n  " +
                          std::string(kDefaultSync)));
}

// The old bytes of a file that is no JSON object are kept beside it before the save
// replaces them; an older backup gives way.
TEST_F(SettingsFile, NonObjectFilesLoadAsDefaultsAndAreBackedUpOnSave) {
    // Several entries hold a well-formed enabled record followed by something that spoils the
    // file, so a parser that stopped early would load Enabled instead of defaults. The last needs
    // its explicit length, 28 bytes of object, the NUL and 7 more bytes, because a string built
    // from the bare literal would end at the NUL.
    const std::vector<std::string> contents = {
        "[1,2]", "not json", "", "\"text\"", "{\"sync\":{\"state\":\"enabled\"}} x",
        "{\"sync\":\"\xff\"}",
        // Read whole, not as if it ended at the NUL.
        std::string("{\"sync\":{\"state\":\"enabled\"}}\0{\"a\":1}", 36)};
    for (const auto& old : contents) {
        SCOPED_TRACE(old);
        // Written anew in each round, so that the final comparison proves the backup was
        // overwritten and not merely created.
        test::write_file(backup(), "older backup");
        write(old);
        EXPECT_EQ(load_sync_settings(), SyncSettings{});
        ASSERT_TRUE(save_sync_settings(SyncSettings{}));
        EXPECT_EQ(read(), document_of(kDefaultSync));
        EXPECT_EQ(test::read_file(backup()), old);
    }
}

// Nesting this deep cannot be written back without exhausting the stack.
TEST_F(SettingsFile, DeeplyNestedFileIsTreatedAsUnusable) {
    // The brackets balance, so this is well-formed JSON with a valid "sync" record. Getting
    // defaults back shows that the depth alone makes the whole file unusable, and it is then
    // backed up like a file that is no object.
    const std::string old = R"({"sync":{"state":"enabled"},"deep":)" + std::string(100000, '[') +
                            std::string(100000, ']') + "}";
    write(old);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(), document_of(kDefaultSync));
    EXPECT_EQ(test::read_file(backup()), old);
}

TEST_F(SettingsFile, ObjectFileGetsNoBackup) {
    // The root is an object and only "sync" has the wrong type. That loads as defaults too, but
    // the save replaces the one member and keeps no copy of the old file.
    write(R"({"sync":5})");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(), document_of(kDefaultSync));
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SettingsFile, UnreadableFileIsNeitherReplacedNorBackedUp) {
    // A directory in the file's place fails to read without being missing. The child keeps it
    // non-empty, so a plain rename could not replace it either. The load falls back to defaults,
    // but the save has to report failure, or it would discard content it never saw.
    fs::create_directories(path() / "inside");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_FALSE(save_sync_settings(SyncSettings{}));
    EXPECT_TRUE(fs::is_directory(path() / "inside"));
    EXPECT_FALSE(fs::exists(backup()));
}

// The JSON text of the "sync" value alone, and the record it must load as.
struct DecodeCase {
    const char* sync;
    SyncSettings expected;
};

// The other fields stay at their defaults, so comparing whole records also catches a field that
// was set by mistake.
SyncSettings with_state(SyncState state) {
    SyncSettings s;
    s.state = state;
    return s;
}

SyncSettings with_failures(std::uint32_t count) {
    SyncSettings s;
    s.consecutive_failures = count;
    return s;
}

TEST_F(SettingsFile, DecodingOfTheSyncMember) {
    // Each field gets a value that differs from its default and from the other fields' values, so
    // a field that is skipped or swapped with another breaks the comparison.
    SyncSettings full;
    full.state = SyncState::RemindLater;
    full.remote_url = "git@example.invalid:r.git";
    full.last_prompted_ts = "2024-01-01T00:00:00Z";
    full.remind_after_ts = "2024-01-02T00:00:00Z";
    full.acked_ts = "2024-01-03T00:00:00Z";
    full.consecutive_failures = 3;
    full.recovered_aborts = 4;
    full.last_failure_ts = "2024-01-04T00:00:00Z";
    full.last_failure_reason = "why";
    full.next_retry_after_ts = "2024-01-05T00:00:00Z";

    const SyncSettings defaults;
    // Counters take integers from 0 to 4294967295, the 32-bit maximum; one more is refused, as are
    // 1.0 and 1e0, although their value is whole. Null is fine for the optional strings but not
    // for the state or a counter. The refused cases mostly carry a valid state or URL next to the
    // bad field, so a partial load would show.
    const std::vector<DecodeCase> cases = {
        {R"({"state":"enabled"})", with_state(SyncState::Enabled)},
        {R"({"state":"declined"})", with_state(SyncState::Declined)},
        {R"({"state":"remind-later"})", with_state(SyncState::RemindLater)},
        {R"({"state":"failing"})", with_state(SyncState::Failing)},
        {R"({})", defaults},
        {R"({"state":"enabled","colour":"blue"})", with_state(SyncState::Enabled)},
        {R"({"remote_url":null})", defaults},
        {R"({"consecutive_failures":4294967295})", with_failures(4294967295U)},
        {R"({"consecutive_failures":0})", defaults},
        {R"({"state":"remind-later","remote_url":"git@example.invalid:r.git",
             "last_prompted_ts":"2024-01-01T00:00:00Z","remind_after_ts":"2024-01-02T00:00:00Z",
             "acked_ts":"2024-01-03T00:00:00Z","consecutive_failures":3,"recovered_aborts":4,
             "last_failure_ts":"2024-01-04T00:00:00Z","last_failure_reason":"why",
             "next_retry_after_ts":"2024-01-05T00:00:00Z"})",
         full},
        // One bad field discards the whole record.
        {R"({"state":"Enabled","remote_url":"x"})", defaults},
        {R"({"state":null,"remote_url":"x"})", defaults},
        {R"({"state":1})", defaults},
        {R"({"state":true})", defaults},
        {R"({"state":"enabled","consecutive_failures":-1})", defaults},
        {R"({"state":"enabled","consecutive_failures":1.5})", defaults},
        {R"({"state":"enabled","consecutive_failures":1.0})", defaults},
        {R"({"state":"enabled","consecutive_failures":1e0})", defaults},
        {R"({"state":"enabled","consecutive_failures":4294967296})", defaults},
        {R"({"state":"enabled","recovered_aborts":"1"})", defaults},
        {R"({"state":"enabled","recovered_aborts":null})", defaults},
        {R"({"state":"enabled","recovered_aborts":[]})", defaults},
        {R"({"state":"enabled","remote_url":5})", defaults},
        {R"({"state":"enabled","acked_ts":false})", defaults},
        {R"({"state":"enabled","last_failure_reason":["x"]})", defaults},
        {R"({"state":"enabled","next_retry_after_ts":{}})", defaults},
        {R"(null)", defaults},
        {R"("enabled")", defaults},
        {R"(["enabled"])", defaults},
        {R"(true)", defaults},
        {R"(7)", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sync);
        // The value is spliced in beside another member, giving for example
        // {"other":true,"sync":{"state":"enabled"}}. The root stays a valid object, so only the
        // decoding of "sync" decides the result.
        write(std::string(R"({"other":true,"sync":)") + c.sync + "}");
        EXPECT_EQ(load_sync_settings(), c.expected);
    }
}

TEST_F(SettingsFile, ExtraKeysAreDroppedAndNullFieldsWrittenOnSave) {
    write(R"({"sync":{"state":"enabled","remote_url":null,"colour":"blue"}})");
    const auto loaded = load_sync_settings();
    EXPECT_EQ(loaded, with_state(SyncState::Enabled));
    ASSERT_TRUE(save_sync_settings(loaded));
    const std::string text = read();
    EXPECT_EQ(text.find("colour"), std::string::npos);
    EXPECT_NE(text.find("\"remote_url\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"state\": \"enabled\","), std::string::npos);
}

TEST_F(SettingsFile, SavedRecordLoadsBackUnchanged) {
    SyncSettings s;
    s.state = SyncState::Failing;
    s.remote_url = "https://example.invalid/r\xC3\xA9.git";
    s.acked_ts = "2024-01-03T00:00:00Z";
    s.consecutive_failures = 4294967295U;
    s.recovered_aborts = 1;
    s.last_failure_reason = "line one\nline \"two\"\t\x01";
    ASSERT_TRUE(save_sync_settings(s));
    EXPECT_EQ(load_sync_settings(), s);
    EXPECT_NE(read().find(R"("last_failure_reason": "line one\nline \"two\"\t\u0001")"),
              std::string::npos);
}

// A home given as a value is the one read and written, whatever the environment
// names.
TEST(SettingsOfAHome, AreTheFileInThatHome) {
    // This is the home the calls without an argument use. It stays empty throughout, so a save
    // that ignored its Home argument would leave a file here.
    const TempHome elsewhere;
    const test::TempDir dir;
    const Home home(dir.path());
    SyncSettings s;
    s.state = SyncState::Enabled;
    s.remote_url = "/srv/agents.git";
    ASSERT_TRUE(save_sync_settings(home, s));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "settings.json"));
    EXPECT_EQ(load_sync_settings(home), s);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_FALSE(fs::exists(elsewhere.path() / "settings.json"));
}

TEST_F(SettingsFile, RecordThatCannotBeRenderedWritesNothing) {
    write(R"({"a":1})");
    SyncSettings s;
    // The byte 0xFF never occurs in UTF-8, so the record has no JSON form. The existing file is
    // compact, and a successful save would have re-indented it, so finding the same bytes shows
    // that nothing was written.
    s.remote_url = "bad\xff";
    EXPECT_FALSE(save_sync_settings(s));
    EXPECT_EQ(read(), R"({"a":1})");
}

// The old document is never changed in place: a hard link to it keeps the old
// bytes, and a save that cannot write its temporary file leaves the file as it was.
TEST_F(SettingsFile, SaveReplacesTheFileInsteadOfRewritingIt) {
    const std::string old = R"({"a":1})";
    write(old);
    const fs::path alias = home_dir() / "alias.json";
    // Both names now lead to one file. Writing in place would change what the alias reads;
    // renaming a new file over the path leaves the alias with the old one.
    fs::create_hard_link(path(), alias);
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(test::read_file(alias), old);
    EXPECT_NE(read(), old);

    write(old);
    // A directory under the temporary file's name makes creating that file fail, which stops the
    // save before it reaches the settings file.
    fs::create_directory(file_io::private_temp_path(path()));
    EXPECT_FALSE(save_sync_settings(with_state(SyncState::Enabled)));
    EXPECT_EQ(read(), old);
}

// The link stays where the user put it; the file it leads to is replaced whole, so
// that a hard link to the old file keeps the old bytes.
TEST_F(SettingsFile, SaveThroughALinkReplacesTheFileItLeadsTo) {
    const fs::path dotfiles = path().parent_path() / "dotfiles";
    fs::create_directories(dotfiles);
    const fs::path real = dotfiles / "settings.json";
    // Relative, so it resolves against the directory that holds the link, not the working
    // directory. The later read_symlink check expects this same text, which a link recreated with
    // an absolute path would fail.
    const fs::path link_text = fs::path("dotfiles") / "settings.json";
    const std::string old = R"({"a":1})";
    test::write_file(real, old);
    std::error_code error;
    fs::create_symlink(link_text, path(), error);
    if (error) {
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    }
    const fs::path alias = dotfiles / "alias.json";
    fs::create_hard_link(real, alias);

    ASSERT_TRUE(save_sync_settings(with_state(SyncState::Enabled)));
    // symlink_status looks at the link itself; a plain status would follow it and report a regular
    // file even if the link had been kept.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));
    EXPECT_EQ(fs::read_symlink(path()), link_text);
    EXPECT_EQ(load_sync_settings(), with_state(SyncState::Enabled));
    EXPECT_NE(test::read_file(real).find(R"("a": 1)"), std::string::npos);
    EXPECT_EQ(test::read_file(alias), old);
    // No temporary file may remain in either directory, the target's or the link's. The second
    // check does not follow links, so a dangling one would count as a leftover as well.
    EXPECT_FALSE(fs::exists(file_io::private_temp_path(real)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file_io::private_temp_path(path()))));

    // A link that leads nowhere yet, through another link: the file appears at its end.
    fs::remove(path());
    // Removing path() took away only the link, so its target has to go separately. The chain is
    // then settings.json to hop.json to dotfiles/settings.json, whose directory exists but whose
    // file does not.
    fs::remove(real);
    fs::create_symlink("hop.json", path());
    fs::create_symlink(link_text, path().parent_path() / "hop.json");
    ASSERT_TRUE(save_sync_settings(with_state(SyncState::Declined)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path())));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path().parent_path() / "hop.json")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
    EXPECT_EQ(load_sync_settings(), with_state(SyncState::Declined));
}

#ifndef _WIN32
fs::perms permissions_of(const fs::path& path) {
    return fs::status(path).permissions();
}

TEST_F(SettingsFile, SaveKeepsThePermissionBitsOfTheFileItReplaces) {
    // A fixed umask makes the result independent of the caller's. It would cut 0666 down to 0644,
    // so that case fails if the bits are merely requested at creation and not set afterwards.
    // Since a save puts a new file in place, the old bits survive only by being carried over.
    const test::ScopedUmask umask(022);
    for (const auto bits : {fs::perms(0604), fs::perms(0640), fs::perms(0700), fs::perms(0666)}) {
        SCOPED_TRACE(static_cast<int>(bits));
        write(R"({"a":1})");
        fs::permissions(path(), bits, fs::perm_options::replace);
        ASSERT_TRUE(save_sync_settings(with_state(SyncState::Enabled)));
        EXPECT_EQ(permissions_of(path()), bits);
        EXPECT_EQ(load_sync_settings(), with_state(SyncState::Enabled));
    }
}

// It may hold a token: a file the save creates is for its owner's eyes only.
TEST_F(SettingsFile, FilesASaveCreatesAreOwnerOnly) {
    // Under this umask an ordinary new file would be 0644, so 0600 has to come from the save
    // itself.
    const test::ScopedUmask umask(022);
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(permissions_of(path()), fs::perms(0600));

    write("not json");
    // The settings file already exists now, so it keeps its 0644, while the backup is newly
    // created and gets 0600 despite the wider bits of the file it copies.
    fs::permissions(path(), fs::perms(0644), fs::perm_options::replace);
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(permissions_of(backup()), fs::perms(0600));
    EXPECT_EQ(permissions_of(path()), fs::perms(0644));
}
#endif

TEST_F(SettingsFile, OverlappingSavesWriteTemporaryFilesOfTheirOwn) {
    write(R"({"a":1})");
    // Another writer (here: another thread) has half written its temporary file.
    fs::path other;
    // Temporary names differ by thread, so a second thread is needed to obtain a foreign one.
    // Joining at once makes the assignment to other complete before it is read.
    std::thread([&] { other = file_io::private_temp_path(path()); }).join();
    ASSERT_NE(other, file_io::private_temp_path(path()));
    test::write_file(other, R"({"a":)");

    ASSERT_TRUE(save_sync_settings(with_state(SyncState::Enabled)));
    // The foreign file must be neither reused nor cleaned up, since its writer may still be at
    // work; only the save's own temporary file is gone at the end.
    EXPECT_EQ(test::read_file(other), R"({"a":)");
    EXPECT_EQ(load_sync_settings(), with_state(SyncState::Enabled));
    EXPECT_NE(read().find(R"("a": 1)"), std::string::npos);
    EXPECT_FALSE(fs::exists(file_io::private_temp_path(path())));
}

}  // namespace
}  // namespace vorn::common::vornery
