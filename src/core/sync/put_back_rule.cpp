// The put-back rule: facts of a path in, a decision out; nothing is looked at.
#include "core/sync/put_back_detail.hpp"

namespace vorn::common::sync::detail {

namespace {

Decision aside(Reason why) {
    return {.verdict = Verdict::StaysAside, .why = why};
}

Decision back(const PathFacts& facts) {
    if (facts.folders == Folders::ReplacedFile) {
        return {.clear = Clearing::FileInTheWay};
    }
    if (facts.found == Found::EmptyFolder) {
        return {.clear = Clearing::EmptyFolder};
    }
    return {};
}

}  // namespace

Decision put_back_decision(const PathFacts& facts) {
    const bool new_file = facts.draft == Draft::NewFile;
    if (facts.draft == Draft::Deletion && facts.found != Found::File) {
        return {.verdict = Verdict::GoneAlready};
    }
    if (facts.written_again) {
        return aside(Reason::WrittenAgain);
    }
    // A tracked draft's folders are the branch's; only a new file's folder may
    // have replaced a file.
    if (facts.folders == Folders::Taken || (facts.folders == Folders::ReplacedFile && !new_file)) {
        return aside(Reason::FolderNowAFile);
    }
    if (facts.found == Found::Folder) {
        return aside(Reason::NowAFolder);
    }
    if (!new_file || facts.found == Found::Nothing || facts.found == Found::EmptyFolder) {
        return back(facts);
    }
    // Something the incoming history did not bring is at a new file's path: it
    // was written there since.
    if (!facts.incoming_changed) {
        return aside(Reason::WrittenAgain);
    }
    // An ignored file is no draft to commit, and may be private.
    if (facts.ignored) {
        return aside(Reason::IncomingHoldsIt);
    }
    return back(facts);
}

std::string_view reason_text(Reason why) {
    switch (why) {
        case Reason::None:
            return "";
        case Reason::WrittenAgain:
            return "written again during the sync";
        case Reason::NowAFolder:
            return "the incoming history made it a folder";
        case Reason::FolderNowAFile:
            return "the incoming history made its folder a file";
        case Reason::IncomingHoldsIt:
            return "the incoming history holds this path now";
    }
    return "";
}

}  // namespace vorn::common::sync::detail
