// The JSON records of a memory in the replies of both interfaces, each
// written through JsonWriter:
//   full     every field, as the kept copy holds it encoded
//            (CachedMemory::json, writeMemoryJson)
//   summary  name, description, type, "summary" (generateSummary of the
//            content) in place of "content", mod_time
//   header   name, description, type and mod_time: no content
//   hit      a search hit: "snippet", the content around the query's words,
//            and when ranked "score" (shownScore)
// The items of GET /memories and GET /memories/search (writeListItem) and
// of the MCP tools memory_list and memory_search (writeHeaderRecord,
// writeHitRecord) are made of these.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "memory/format.h"
#include "service/memory_page.h"

namespace tolmere {

// A score as replies show it, to three decimals; ranking used the exact
// value.
double shownScore(double score);

// The form of the HTTP list and search items.
struct ListItemForm {
  bool summary = false;   // the summary record, else the full one
  bool ranked = false;    // hit members follow ("snippet", "score")
  bool labelled = false;  // "tags" and "project" last, always
};

// One item of GET /memories or GET /memories/search; words are the query's
// (MemoryPage::words).
void writeListItem(JsonWriter& w, const MemoryHit& h, const std::vector<std::string>& words,
                   const ListItemForm& form);

// The MCP records: the header (memory_list) and the hit (memory_search,
// with "score" when ranked), each followed by "conflicts" when copies is
// given and not empty, then "tags" and "project" when the memory has them.
void writeHeaderRecord(JsonWriter& w, const Memory& m, const std::vector<std::string>* copies);
void writeHitRecord(JsonWriter& w, const MemoryHit& h, const std::vector<std::string>& words,
                    bool ranked, const std::vector<std::string>* copies);
// "tags" and "project", each when the memory has it (the MCP records).
void writeLabelsIfAny(JsonWriter& w, const Memory& m);

}  // namespace tolmere
