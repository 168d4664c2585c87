// The rules for names every platform can hold: what a Windows machine refuses,
// how such a name is mended, how a folder's names are made to fit side by side,
// and what a commit may not bring in.
#include "core/base/portable_path.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace portable_path = vorn::common::portable_path;
using portable_path::Entry;
using portable_path::PathFault;

// One row of the table below. The same row drives both functions: the fault that name_fault must
// report and the name that mended_name must return.
struct NameCase {
    std::string name;
    // Empty for a sound name. Otherwise it is the whole text of the reason, compared exactly, so a
    // change of wording breaks the row.
    std::optional<std::string> fault;
    std::string mended;  // for a sound name: the name itself
};

// A device's word runs up to the first dot, with spaces before that dot left out: "Prn.tar.gz" and
// "CON .md" are refused, while "x.con" is sound because its first part is "x".
TEST(PortableName, EachKindOfFaultIsNamedAndMended) {
    // The device is reported ahead of a trailing dot. "CON." is therefore called the device CON,
    // and its mending does two things: '_' goes in after the word and the last dot becomes '_',
    // which gives "CON__". Just the last character of "..." is replaced, giving ".._", since
    // leading dots do no harm. A byte that is not valid UTF-8 becomes one '_'.
    const std::vector<NameCase> cases{
        {"notes.md", std::nullopt, "notes.md"},
        {"day 1.md", std::nullopt, "day 1.md"},
        {".gitignore", std::nullopt, ".gitignore"},
        {"caf\xC3\xA9 \xE2\x80\x94 draft.md", std::nullopt, "caf\xC3\xA9 \xE2\x80\x94 draft.md"},
        {"CONSOLE.md", std::nullopt, "CONSOLE.md"},
        {"aux-notes.md", std::nullopt, "aux-notes.md"},
        {"com0", std::nullopt, "com0"},
        {"COM10.txt", std::nullopt, "COM10.txt"},
        {"x.con", std::nullopt, "x.con"},
        {"a.b.", "ends in a dot", "a.b_"},
        {"notes: day 1.md", "holds ':'", "notes_ day 1.md"},
        {"a<b>.md", "holds '<'", "a_b_.md"},
        {"say \"hi\"", "holds '\"'", "say _hi_"},
        {"a|b", "holds '|'", "a_b"},
        {"why?", "holds '?'", "why_"},
        {"*.md", "holds '*'", "_.md"},
        {"back\\slash", "holds '\\'", "back_slash"},
        {"tab\there", "holds the control character U+0009", "tab_here"},
        {"\x01start", "holds the control character U+0001", "_start"},
        {"line\x1F", "holds the control character U+001F", "line_"},
        {"CON", "names the device CON", "CON_"},
        {"CON.md", "names the device CON", "CON_.md"},
        {"aux", "names the device AUX", "aux_"},
        {"com1.txt", "names the device COM1", "com1_.txt"},
        {"nul.json", "names the device NUL", "nul_.json"},
        {"Prn.tar.gz", "names the device PRN", "Prn_.tar.gz"},
        {"lpt9", "names the device LPT9", "lpt9_"},
        {"CON .md", "names the device CON", "CON_ .md"},
        {"conout$", "names the device CONOUT$", "conout$_"},
        {"COM\xC2\xB9.log", "names the device COM\xC2\xB9", "COM\xC2\xB9_.log"},
        {"CON.", "names the device CON", "CON__"},
        {"notes.", "ends in a dot", "notes_"},
        {"notes ", "ends in a space", "notes_"},
        {"...", "ends in a dot", ".._"},
        {"\xFF.md", "is not valid UTF-8", "_.md"},
        {"a\xC3", "is not valid UTF-8", "a_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(portable_path::name_fault(c.name), c.fault);
        const auto mended = portable_path::mended_name(c.name);
        EXPECT_EQ(mended, c.mended);
        // One pass of mending has to be enough: a repair that leaves or creates another fault
        // fails here, even if the row expects that very name.
        EXPECT_EQ(portable_path::name_fault(mended), std::nullopt);
    }
}

// A name with nothing after the device's word, or a dot and an extension, in any
// letter case, is the device; one letter more and it is a name like any other.
TEST(PortableName, EveryDeviceNameIsRefusedAndMended) {
    // Six plain words, then COM and LPT with the digits 1 to 9 and with the superscripts one, two
    // and three (the bytes C2 B9, C2 B2 and C2 B3): 30 in total. "com0" and "COM10.txt" lie just
    // outside this set and are sound in the table above.
    const std::vector<std::string> devices{
        "CON",  "PRN",  "AUX",  "NUL",         "CONIN$",      "CONOUT$",
        "COM1", "COM2", "COM3", "COM4",        "COM5",        "COM6",
        "COM7", "COM8", "COM9", "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3",
        "LPT1", "LPT2", "LPT3", "LPT4",        "LPT5",        "LPT6",
        "LPT7", "LPT8", "LPT9", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3"};
    // Changes ASCII letters and nothing else, so the two bytes of a superscript digit pass through
    // as they are and the name stays valid UTF-8.
    const auto lower = [](std::string name) {
        for (auto& c : name) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return name;
    };
    for (const auto& device : devices) {
        // The reason spells the device in capitals however the file spells it: "lpt1" is still
        // reported as LPT1. The mended name, by contrast, keeps the file's own letter case.
        const auto fault = "names the device " + device;
        for (const auto& spelled : {device, lower(device)}) {
            SCOPED_TRACE(spelled);
            EXPECT_EQ(portable_path::name_fault(spelled), fault);
            EXPECT_EQ(portable_path::mended_name(spelled), spelled + "_");
            EXPECT_EQ(portable_path::name_fault(spelled + ".md"), fault);
            EXPECT_EQ(portable_path::mended_name(spelled + ".md"), spelled + "_.md");
            EXPECT_EQ(portable_path::name_fault(spelled + "x.md"), std::nullopt);
            // The same word as a file and as a folder. For "aux" the paths are "notes/aux.md" and
            // "aux/a.md"; the second reason starts with the folder at fault, so it reads: folder
            // "aux" names the device AUX.
            const std::vector<std::string> adding{"notes/" + spelled + ".md", spelled + "/a.md"};
            // Compared as a whole list, so the faults must also come in the order of the added
            // paths.
            const std::vector<PathFault> expected{
                {adding[0], fault}, {adding[1], "folder \"" + spelled + "\" " + fault}};
            EXPECT_EQ(portable_path::commit_faults({}, adding), expected);
        }
    }
}

// The names of one folder and what they become. Position ties the two lists together: expected[i]
// is the new name of entries[i], whatever order the function works in.
struct FolderCase {
    const char* label;
    // The second member of an Entry marks a folder; rows that leave it out describe files.
    std::vector<Entry> entries;
    std::vector<std::string> expected;
};

// Among names that would meet, one keeps its form and the others get a number from 2 upwards.
// Sound names choose first, then byte order decides. For "x.md", "X.md" and "x.MD" the byte order
// is "X.md", "x.MD", "x.md", so they become "X.md", "x~2.MD" and "x~3.md".
TEST(PortableName, AFoldersNamesAreMadeToFitSideBySide) {
    // The number goes before a file's extension, so that the extension survives, but at the very
    // end of a folder's name: "v1.2" becomes "v1.2~2", not "v1~2.2". Mending comes before the
    // comparison: "aux" first turns into "aux_", meets the sound "aux_" and ends as "aux_~2".
    const std::vector<FolderCase> cases{
        {"sound and distinct", {{"a.md"}, {"b.md"}, {"B"}}, {"a.md", "b.md", "B"}},
        {"a case-only pair keeps the first in byte order",
         {{"notes.md"}, {"Notes.md"}},
         {"notes~2.md", "Notes.md"}},
        {"three of one key", {{"x.md"}, {"X.md"}, {"x.MD"}}, {"x~3.md", "X.md", "x~2.MD"}},
        {"a sound name keeps its place before a mended one that sorts first",
         {{"a:b.md"}, {"a_b.md"}},
         {"a_b~2.md", "a_b.md"}},
        {"a mended name meets a sound one in another case", {{"A_B"}, {"a?b"}}, {"A_B", "a_b~2"}},
        {"a device name meets its mended form", {{"aux"}, {"aux_"}}, {"aux_~2", "aux_"}},
        {"both faulty and a pair", {{"CON.md"}, {"con.md"}}, {"CON_.md", "con_~2.md"}},
        {"folders take the number after the name",
         {{"v1.2", true}, {"V1.2", true}},
         {"v1.2~2", "V1.2"}},
        {"a leading dot is no extension", {{".Hidden"}, {".hidden"}}, {".Hidden", ".hidden~2"}},
        {"letters beyond ASCII",
         {{"\xC3\x89t\xC3\xA9.md"}, {"\xC3\xA9t\xC3\xA9.md"}},
         {"\xC3\x89t\xC3\xA9.md", "\xC3\xA9t\xC3\xA9~2.md"}},
        {"composed and decomposed: the decomposed comes first in byte order",
         {{"caf\xC3\xA9.md"}, {"cafe\xCC\x81.md"}},
         {"caf\xC3\xA9~2.md", "cafe\xCC\x81.md"}},
        {"letter case and normalization at once",
         {{"\xC3\x9Cmlaut", true}, {"u\xCC\x88mlaut", true}},
         {"\xC3\x9Cmlaut~2", "u\xCC\x88mlaut"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto names = portable_path::portable_names(c.entries);
        EXPECT_EQ(names, c.expected);
    }
}

// A commit seen as two lists of paths: what the tree goes on holding and what is being added.
// Faults are expected for added paths, never for kept ones.
struct CommitCase {
    const char* label;
    std::vector<std::string> kept;
    std::vector<std::string> adding;
    std::vector<PathFault> expected;
};

// Paths are compared folder by folder, not just as whole strings: "notes/b.md" is refused beside
// "Notes/a.md" although the file names differ. The reason then quotes the path down to the folder
// that clashes, as "ok/aux" does for a faulty one. Two added paths that meet are both reported,
// each naming the other.
TEST(PortableCommit, FaultyNamesAndNamesThatMeetAreFound) {
    // Names meet when letter case or canonical normalization is their sole difference, and the
    // reason says which of the two it is, or both. Compatibility forms stay apart: the single sign
    // for "fi" does not meet the two letters, nor does the sharp s meet "ss". An identical path
    // given twice is no clash, and a faulty one given twice is reported once.
    const std::vector<CommitCase> cases{
        {"plain files", {"a.md", "b/c.md"}, {"d.md", "b/e.md", "a.md"}, {}},
        {"a file named twice", {}, {"ok.md", "ok.md"}, {}},
        {"a pair the tree held already is not this commit's", {"A.md", "a.md"}, {"b.md"}, {}},
        {"a faulty name", {}, {"notes: day 1.md"}, {{"notes: day 1.md", "holds ':'"}}},
        {"a faulty folder",
         {},
         {"ok/aux/x.md"},
         {{"ok/aux/x.md", "folder \"ok/aux\" names the device AUX"}}},
        {"a case-only pair with the tree",
         {"Notes.md"},
         {"notes.md"},
         {{"notes.md", "differs only in letter case from \"Notes.md\""}}},
        {"a case-only pair within the commit",
         {},
         {"A.md", "a.md"},
         {{"A.md", "differs only in letter case from \"a.md\""},
          {"a.md", "differs only in letter case from \"A.md\""}}},
        {"folders that differ in case",
         {"Notes/a.md"},
         {"notes/b.md"},
         {{"notes/b.md", "folder \"notes\" differs only in letter case from \"Notes\""}}},
        {"a folder that meets a file",
         {"readme"},
         {"README/x.md"},
         {{"README/x.md", "folder \"README\" differs only in letter case from \"readme\""}}},
        {"letters beyond ASCII",
         {"\xC3\x89t\xC3\xA9.md"},
         {"\xC3\xA9t\xC3\xA9.md"},
         {{"\xC3\xA9t\xC3\xA9.md", "differs only in letter case from \"\xC3\x89t\xC3\xA9.md\""}}},
        {"a composed name with a decomposed one of the tree",
         {"cafe\xCC\x81.md"},
         {"caf\xC3\xA9.md"},
         {{"caf\xC3\xA9.md",
           "differs only in Unicode normalization (composed or decomposed letters) "
           "from \"cafe\xCC\x81.md\""}}},
        {"folders that differ in normalization",
         {"\xC3\x9Cmlaut/a.md"},
         {"U\xCC\x88mlaut/b.md"},
         {{"U\xCC\x88mlaut/b.md",
           "folder \"U\xCC\x88mlaut\" differs only in Unicode normalization (composed or "
           "decomposed letters) from \"\xC3\x9Cmlaut\""}}},
        {"a sign and the letter it decomposes to are one name",
         {"\xE2\x84\xA6.md"},
         {"\xCE\xA9.md"},
         {{"\xCE\xA9.md",
           "differs only in Unicode normalization (composed or decomposed letters) "
           "from \"\xE2\x84\xA6.md\""}}},
        {"a Hangul syllable and its letters",
         {"\xEA\xB0\x80"},
         {"\xE1\x84\x80\xE1\x85\xA1"},
         {{"\xE1\x84\x80\xE1\x85\xA1",
           "differs only in Unicode normalization (composed or decomposed letters) from "
           "\"\xEA\xB0\x80\""}}},
        {"letter case and normalization at once",
         {"Caf\xC3\xA9.md"},
         {"cafe\xCC\x81.md"},
         {{"cafe\xCC\x81.md",
           "differs only in letter case and Unicode normalization from "
           "\"Caf\xC3\xA9.md\""}}},
        {"compatibility forms are names of their own",
         {"\xEF\xAC\x81le.md",
          "stra\xC3\x9F"
          "e"},
         {"file.md", "strasse"},
         {}},
        {"each path once, each with its own reason",
         {"x/Y.md"},
         {"x/y.md", "z.", "x/y.md", "fine.md"},
         {{"x/y.md", "differs only in letter case from \"x/Y.md\""}, {"z.", "ends in a dot"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto faults = portable_path::commit_faults(c.kept, c.adding);
        // Stops the row on a wrong count, because the loop below uses the same index in both
        // lists.
        ASSERT_EQ(faults.size(), c.expected.size());
        for (std::size_t i = 0; i < faults.size(); ++i) {
            EXPECT_EQ(faults[i].path, c.expected[i].path);
            EXPECT_EQ(faults[i].reason, c.expected[i].reason);
        }
    }
}

}  // namespace
