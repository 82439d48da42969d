// The optional query parameters of GET /memories and GET /memories/search,
// and the reply they shape. Without any of them the reply is the plain JSON
// array of full memories.
//
//   limit, offset  a window of the result (decimal, 0 or more); the reply
//                  then carries the whole result's size as X-Total-Count
//   fields         "full" (default) or "summary": each memory with
//                  "summary" (generateSummary of its content) in place of
//                  "content"
//   match          search only: "substring" (default) or "words" (ranked,
//                  each item also carrying "snippet" and "score")
//   tag            a tag the memory must have (repeatable: all of them)
//   type, project  the memory's type, its project, exactly
//   source         the tool that last wrote the memory, exactly
//   sort           "name" (default: the usual order) or "recent" (the last
//                  change first)
//   since, until   bounds on the modification time: a date (YYYY-MM-DD,
//                  the whole day) or an RFC 3339 time
// With any of the filters (tag to until, source), or with fields=summary, each
// memory also carries "tags" and "project".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/entity_tags.h"
#include "api/failures.h"
#include "base/message.h"
#include "memory/filter.h"
#include "service/memory_page.h"

namespace tolmere {

struct ListParams {
  ListWindow window;
  bool windowed = false;  // limit or offset was given
  bool summary = false;
  SearchMode match = SearchMode::substring;
  MemoryFilter filter;
};

// Reads the parameters (match only when forSearch). On a value that is not
// allowed returns the 400 failure naming the parameter ("Invalid parameter
// 'limit'"); out is then unspecified.
std::optional<Failure> parseListParams(std::string_view rawQuery, bool forSearch, ListParams& out);

// The reply for a page: a JSON array of its memories in the form params
// ask for, with X-Total-Count when windowed. Ranked search results always
// carry "snippet" and "score".
Response pageReply(const MemoryPage& page, const ListParams& params);

}  // namespace tolmere
