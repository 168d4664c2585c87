// Private: the rule that decides, path by path, whether a draft a sync set aside
// for its rebase goes back into the worktree or stays set aside. It only reads
// facts; sync_stash.cpp gathers them and acts on the decision.
#pragma once

#include <string_view>

namespace vorn::common::sync::detail {

// What the set-aside entry holds for the path.
enum class Draft {
    Edit,      // new content (or kind) of a file git tracks
    Deletion,  // a tracked file removed
    NewFile,   // a file git did not have: added, untracked or ignored
};

// What is at the path now, after the rebase.
enum class Found {
    Nothing,
    EmptyFolder,  // what git leaves of a folder whose files it removed
    File,         // a file or a link
    Folder,       // a folder that holds something
    Other,        // anything else, or what cannot be looked at
};

// What stands where the path's folders go.
enum class Folders {
    Free,          // nothing, or folders
    ReplacedFile,  // a file the draft's folder replaced when the branch had it, unwritten since
    Taken,         // anything else
};

struct PathFacts {
    Draft draft = Draft::Edit;
    Found found = Found::Nothing;
    Folders folders = Folders::Free;
    bool written_again = false;  // the worktree's status names it, a folder of it or a path in it
    bool incoming_changed = false;  // the incoming history changed the path
    bool ignored = false;           // set aside only because the incoming history writes there
};

enum class Verdict {
    GoesBack,
    GoneAlready,  // a deletion whose file is not there: nothing to do
    StaysAside,
};

enum class Reason {
    None,
    WrittenAgain,
    NowAFolder,
    FolderNowAFile,
    IncomingHoldsIt,
};

// What goes first to make room for a draft that goes back.
enum class Clearing {
    None,
    EmptyFolder,   // the empty folder at its path
    FileInTheWay,  // the replaced file where one of its folders goes
};

struct Decision {
    Verdict verdict = Verdict::GoesBack;
    Reason why = Reason::None;  // why it stays aside
    Clearing clear = Clearing::None;

    bool operator==(const Decision&) const = default;
};

// A draft goes back over whatever the rebase left at its path, as the local side
// wins a rebase: the incoming version stays in the history. Only a newer write, a
// folder where the file was (or the other way round), or an ignored file whose
// path the incoming history took keeps it aside.
[[nodiscard]] Decision put_back_decision(const PathFacts& facts);

// The words the sync log gives a reason.
[[nodiscard]] std::string_view reason_text(Reason why);

}  // namespace vorn::common::sync::detail
