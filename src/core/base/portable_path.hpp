// Private: names every platform's file system can hold. A Windows machine cannot
// check out some names that others take; a case-insensitive file system (Windows,
// macOS) holds two names that differ only in letter case as one file, and macOS's
// also two that differ only in Unicode normalization ("\u00E9" and "e\u0301").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common::portable_path {

// Why a Windows machine cannot hold `name`, one name of a path, in words that
// follow the name ("holds ':'"); nullopt when it can.
[[nodiscard]] std::optional<std::string> name_fault(std::string_view name);

// The key under which names that some file system holds as one file meet: those
// that differ only in letter case, in Unicode normalization, or in both.
[[nodiscard]] std::string name_key(std::string_view name);

// `name` with each fault mended: every character Windows refuses (and each byte
// sequence that is no UTF-8) becomes '_', a device name gets '_' after it
// ("CON.md" becomes "CON_.md"), and a final dot or space becomes '_'.
[[nodiscard]] std::string mended_name(std::string_view name);

// One name of a folder.
struct Entry {
    std::string name;
    bool is_folder = false;
};

// New names for a folder's entries, in the order given, that every platform can
// hold side by side. A sound name is kept unless one before it in byte order meets
// it under one name key; every other name is mended and, while it meets a name
// taken already, given "~2", "~3"... before its extension (after a folder's name).
[[nodiscard]] std::vector<std::string> portable_names(std::span<const Entry> entries);

// A path (names joined by '/') that a commit would bring in, and why not every
// platform can hold it.
struct PathFault {
    std::string path;
    std::string reason;

    bool operator==(const PathFault&) const = default;
};

// The faults of a commit that brings the files `adding` into a tree that keeps
// the files `kept`: each path of `adding` with a name a Windows machine cannot
// hold, or that (or one of its folders) meets another path of the tree the commit
// makes under one name key. In the order of `adding`, each path once.
[[nodiscard]] std::vector<PathFault> commit_faults(std::span<const std::string> kept,
                                                   std::span<const std::string> adding);

}  // namespace vorn::common::portable_path
