#pragma once

#include <string_view>

// True when fileName is a copy a file-sync engine left beside a memory
// after concurrent edits (for example "notes.sync-conflict-20261215-101010-ABCDEFG.md").
bool isSyncConflictName(std::string_view fileName);

#include <optional>
#include <string>
#include <vector>

namespace tolmere {

// The file name of what a conflict copy was copied from: the copy's name
// without the part the sync engine inserted ("notes.sync-conflict-20261215-
// 101010-ABCDEFG.md", "notes (conflicted copy 2026-12-15 101010).md" and
// "notes (Ann's conflicted copy 2026-12-15).md" all give "notes.md"); a copy
// of a copy gives the original. nullopt when fileName is no conflict copy.
std::optional<std::string> conflictOwner(std::string_view fileName);

// The conflict copies among names (file names of one directory) that belong
// to file, in the order given.
std::vector<std::string> conflictCopiesOf(const std::vector<std::string>& names,
                                          std::string_view file);

// True when text holds a merge left unresolved by a version-control tool: a
// line starting "<<<<<<<", a later line "=======" and after it a line
// starting ">>>>>>>".
bool hasMergeMarkers(std::string_view text);

// The body of a memory after folding conflicting copies into it: `current`
// as it stands, then each paragraph (a run of lines between blank lines) of
// each copy that `current` does not already hold, in the copies' order,
// separated by blank lines. Paragraphs compare with surrounding blanks and
// line ends trimmed. Two sides that each added text to the end of the same
// memory thus give both additions once.
std::string mergeConflictBodies(std::string_view current, const std::vector<std::string>& copies);

}  // namespace tolmere
