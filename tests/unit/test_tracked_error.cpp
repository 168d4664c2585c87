/*
 * Pins down the wording of the store's error type. A table pairs each error value with its two
 * texts: the plain one from to_string and the diagnostic one from debug_string, which names the
 * alternative and quotes its payload. A second table checks the quoting itself on raw bytes, and
 * the last test checks how git errors and bare error codes turn into store errors. The tests touch
 * neither the file system nor git, so they can run in any order.
 */
#include "core/git/git.hpp"
#include "core/store/tracked.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vorn::common::git::GitError;
using vorn::common::tracked::debug_string;
using vorn::common::tracked::TrackedError;

// One row of the table: an error, the text to_string must give and the text debug_string must
// give.
struct FormCase {
    TrackedError error;
    std::string display;
    std::string diagnostic;
};

TEST(TrackedErrorForms, DisplayAndDiagnosticTextsOfEveryAlternative) {
    const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
    // The wording of a system message differs between platforms, so the expected texts are built
    // from message() and not written out.
    const auto enoent_text = enoent.message();
    // The same number can mean different things in different categories. This code checks that the
    // diagnostic form names the category, as in "system:2", where enoent above gives "generic:".
    const auto system_two = std::error_code(2, std::system_category());
    // Git's text goes into the display form as it came, newline included, but is escaped in the
    // diagnostic form. Ids are quoted in both. The id of 201 letters is one byte over the limit of
    // 200 and must be reported for its length, although its characters are allowed; the empty id
    // gets the message about characters.
    const std::vector<FormCase> cases{
        {TrackedError::git_unavailable(), "git unavailable \xE2\x80\x94 tracked-dir not versioned",
         "GitUnavailable"},
        {TrackedError::git_failed("git timed out"), "git failed: git timed out",
         "GitFailed(\"git timed out\")"},
        {TrackedError::git_failed(""), "git failed: ", "GitFailed(\"\")"},
        {TrackedError::git_failed("fatal: bad \"ref\"\n"), "git failed: fatal: bad \"ref\"\n",
         "GitFailed(\"fatal: bad \\\"ref\\\"\\n\")"},
        {TrackedError::io(enoent), "io error: " + enoent_text,
         "Io(generic:" + std::to_string(enoent.value()) + " \"" + enoent_text + "\")"},
        {TrackedError::io(system_two), "io error: " + system_two.message(),
         "Io(system:2 \"" + system_two.message() + "\")"},
        {TrackedError::invalid_id("a b"), "invalid id: \"a b\" (must match [A-Za-z0-9_-]+)",
         "InvalidId(\"a b\")"},
        {TrackedError::invalid_id("say \"hi\""),
         "invalid id: \"say \\\"hi\\\"\" (must match [A-Za-z0-9_-]+)",
         "InvalidId(\"say \\\"hi\\\"\")"},
        {TrackedError::invalid_id(""), "invalid id: \"\" (must match [A-Za-z0-9_-]+)",
         "InvalidId(\"\")"},
        {TrackedError::invalid_id(std::string(201, 'a')),
         "invalid id: \"" + std::string(201, 'a') + "\" is 201 bytes long (at most 200)",
         "InvalidId(\"" + std::string(201, 'a') + "\")"},
        {TrackedError::worktree_failed("fatal: 'x' Already Exists"),
         "worktree add failed: fatal: 'x' Already Exists",
         "WorktreeFailed(\"fatal: 'x' Already Exists\")"},
        {TrackedError::invalid_trigger("reboot\t"),
         "invalid trigger: \"reboot\\t\" (must be one of boot|pulse|commune|signoff)",
         "InvalidTrigger(\"reboot\\t\")"},
        {TrackedError::no_worktree("tovik"), "agent \"tovik\" has no worktree",
         "NoWorktree(\"tovik\")"},
        {TrackedError::no_set_aside("entry 2 of a-tovik (it has 1)"),
         "no set-aside entry 2 of a-tovik (it has 1)",
         "NoSetAside(\"entry 2 of a-tovik (it has 1)\")"},
        {TrackedError::rebase_stopped("a-tovik"),
         "a rebase is stopped in the worktree of a-tovik; nothing restored (finish or abort it "
         "first)",
         "RebaseStopped(\"a-tovik\")"},
        {TrackedError::would_overwrite("\"a.md\", \"b c.md\""),
         "nothing restored: it would overwrite files that differ in the worktree now: \"a.md\", "
         "\"b c.md\"",
         "WouldOverwrite(\"\\\"a.md\\\", \\\"b c.md\\\"\")"},
        {TrackedError::unportable_paths("\"aux\" (names the device AUX)"),
         "nothing committed: not every platform can hold \"aux\" (names the device AUX)",
         "UnportablePaths(\"\\\"aux\\\" (names the device AUX)\")"},
    };
    for (const auto& c : cases) {
        // Names the failing row, since the expectations below share their lines between all rows.
        SCOPED_TRACE(c.diagnostic);
        EXPECT_EQ(to_string(c.error), c.display);
        EXPECT_EQ(debug_string(c.error), c.diagnostic);
    }
}

TEST(TrackedErrorForms, QuotedFormEscapesControlsAndInvisibleCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("n\0t\tr\rl\n", 8), "\"n\\0t\\tr\\rl\\n\""},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
        // C1 control, no-break space, soft hyphen: not visible as themselves.
        {"\xC2\x85\xC2\xA0\xC2\xAD", "\"\\u{85}\\u{a0}\\u{ad}\""},
        // Zero-width space, line and paragraph separators, byte order mark.
        {"\xE2\x80\x8B\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF",
         "\"\\u{200b}\\u{2028}\\u{2029}\\u{feff}\""},
        // Private use and an unassigned code point.
        {"\xEE\x80\x80\xCD\xB8", "\"\\u{e000}\\u{378}\""},
        // Printable text outside ASCII stays as it is.
        {"\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x99\x82", "\"\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x99\x82\""},
        // Bytes that are no UTF-8 at all, including a cut-off sequence.
        {"a\xFF"
         "b\xE2\x80",
         "\"a\\x{ff}b\\x{e2}\\x{80}\""},
    };
    for (const auto& [input, expected] : cases) {
        // Qualified: std::quoted would win by argument-dependent lookup.
        EXPECT_EQ(vorn::common::tracked::quoted(input), expected) << "for " << expected;
    }
}

TEST(TrackedErrorFromGit, DefaultMapping) {
    const auto broken_pipe = std::make_error_code(std::errc::broken_pipe);
    // A timeout has no alternative of its own: it becomes a git failure with a fixed text, so
    // callers can't tell the two apart by kind.
    EXPECT_EQ(TrackedError::from(GitError::timed_out()), TrackedError::git_failed("git timed out"));
    // The trailing newline must survive the mapping; nothing is trimmed here.
    EXPECT_EQ(TrackedError::from(GitError::failed("fatal: x\n")),
              TrackedError::git_failed("fatal: x\n"));
    EXPECT_EQ(TrackedError::from(GitError::failed("")), TrackedError::git_failed(""));
    EXPECT_EQ(TrackedError::from(GitError::io(broken_pipe)), TrackedError::io(broken_pipe));
    // A bare error code ends up as the same value as one that arrives wrapped in a GitError.
    EXPECT_EQ(TrackedError::from(broken_pipe), TrackedError::io(broken_pipe));
}

}  // namespace
