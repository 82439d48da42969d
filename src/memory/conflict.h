#pragma once

#include <string_view>

// True when fileName is a copy a file-sync engine left beside a memory
// after concurrent edits (for example "notes.sync-conflict-20261215-101010-ABCDEFG.md").
bool isSyncConflictName(std::string_view fileName);
