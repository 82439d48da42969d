// What an import brings in, read from each input the service accepts, as
// memory file texts under wanted names. Pure: the rules about names already
// taken, conflicts and writing live in the service (MemoryServer::
// importMemories).
//
// - An export archive (our own tar): SOUL.md and the top-level "*.md" files,
//   byte for byte.
// - An entity graph: one JSON object per line, {"type":"entity","name",
//   "entityType","observations":[...]} or {"type":"relation","from","to",
//   "relationType"}. One memory per entity: its type as the memory's type,
//   its observations as a list, the relations it takes part in as a
//   section.
// - A vault: a tar of a folder of Markdown notes. Frontmatter "title" gives
//   the description (unless there is one), "tags" and "aliases" are written
//   as flow lists ("tags: [a, b]"), other lines are kept as they are; a note
//   without frontmatter is described by its first heading or line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolmere {

struct ImportCandidate {
  std::string source;    // what it came from: "line 3", a member's path
  std::string name;      // the wanted memory name (a safe file name without ".md")
  std::string text;      // the whole file text
  bool persona = false;  // SOUL.md of an export
};

// Something of the input that is not imported, and why.
struct ImportRefusal {
  std::string source;
  std::string reason;
};

struct ImportBatch {
  std::vector<ImportCandidate> memories;
  std::vector<ImportRefusal> refused;
};

// A memory name made from any text: '/', '\\', ':' and control characters
// become '-', surrounding spaces and leading dots are dropped, a trailing
// ".md" is dropped, and it is cut to 200 bytes (on a UTF-8 boundary).
// "untitled" when nothing is left. Its file name is the name and ".md".
std::string safeMemoryName(std::string_view wanted);

// The first heading's text, else the first non-blank line, on one line and
// cut to 200 bytes; "" for a blank text.
std::string firstLineDescription(std::string_view text);

// The three readers. A malformed line or member becomes a refusal; what
// precedes and follows it is still read.
ImportBatch readExportArchive(std::string_view archive);
ImportBatch readEntityGraph(std::string_view jsonl);
ImportBatch readVaultArchive(std::string_view archive);

// One vault note as a memory file text.
std::string vaultNoteText(std::string_view text);

}  // namespace tolmere
