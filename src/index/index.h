// Index records: one entry per memory, and one similarity result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "index/keyword_list.h"
#include "memory/format.h"

namespace tolmere {

struct MemoryIndex {
  std::string name;
  std::string description;
  std::string type;
  std::optional<KeywordList> keywords;  // nullopt encodes as null
  std::string modTime;
  std::string summary;

  // Derived when the entry is installed, never written: the lowered name and
  // description that scoring compares against.
  std::string lowerName;
  std::string lowerDescription;
};

struct SimilarMemory {
  std::string name;
  std::string description;
  std::string summary;
  double score = 0;
};

// The entry for a parsed memory (keywords of name, description and content
// joined by spaces; summary of the content).
MemoryIndex makeIndexEntry(const Memory& m);
// The keywords of that entry.
std::vector<std::string> memoryKeywords(const Memory& m);
// Fills lowerName and lowerDescription.
void deriveLowered(MemoryIndex& e);
// The content unchanged when at most 200 bytes, else its first 200 bytes
// followed by "...".
std::string generateSummary(std::string_view content);
// generateSummary(content) put in out (its room reused).
void summaryInto(std::string& out, std::string_view content);

// Writes e as {"name","description","type","keywords","mod_time","summary"}.
void writeIndexEntryJson(JsonWriter& w, const MemoryIndex& e);
// The index list as a JSON array ("null" when absent), compact or in the
// indented layout of index.json.
std::string encodeIndex(const std::optional<std::vector<MemoryIndex>>& list, bool indented);
// Decodes index.json strictly: the whole text must be one JSON value, an
// array of entry objects or null (nullopt inside the outer optional means
// "absent list"). Keys are matched as in request bodies. Returns false in
// `ok` on any syntax or type error.
std::optional<std::vector<MemoryIndex>> decodeIndex(std::string_view text, bool* ok);

void writeSimilarJson(JsonWriter& w, const SimilarMemory& s);
// A similarity result as a JSON array, or "null" when there is none (the
// index could not be loaded).
std::string encodeSimilarList(const std::optional<std::vector<SimilarMemory>>& found);

}  // namespace tolmere
