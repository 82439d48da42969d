// Building and loading the index of one memory directory. These take the
// table from the caller, which serialises them: the service holds its lock
// exclusively across rebuildIndex.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "index/index.h"
#include "index/table.h"

namespace tolmere {

// Whether a memory file is left out of the index: SOUL.md, README.md and the
// conflict copies a file-sync engine leaves (isSyncConflictName), which
// belong to the memory they were copied from.
bool isUnindexedFile(std::string_view file);

// The slot for the memory file `file` in dir, read now (its entry, index.json
// text and stamp); nullopt when it cannot be read or is not indexed.
std::optional<IndexSlot> readIndexSlot(const std::string& dir, const std::string& file);

// Rebuilds the table from the memory files in dir (every "*.md" but the
// unindexed ones, in byte order; unreadable files left out) and rewrites
// indexPath in the indented layout through an atomic replace. Slots of files
// whose stamp is unchanged since they were read, and settled then, are
// reused. Fails only when dir cannot be listed; the table and the file then
// stay as they were. A failed write of indexPath is not reported.
std::error_code rebuildIndex(const std::string& dir, const std::string& indexPath,
                             IndexTable& table);

// Rewrites indexPath with the table in the indented layout through an
// atomic replace, as rebuildIndex does; a failed write is not reported.
void writeIndexFile(const std::string& indexPath, const IndexTable& table);

// index.json decoded strictly (decodeIndex): the list, or nullopt for a file
// holding null. Unreadable: the OS error; malformed: EINVAL.
Result<std::optional<std::vector<MemoryIndex>>> readIndexFile(const std::string& path);

}  // namespace tolmere
