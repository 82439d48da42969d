/*
 * Turns the query string of a list or search request into a ListParams, and a page of hits into
 * the JSON reply those parameters ask for. Parsing comes first and stops at the first value that
 * is not allowed, handing back a 400 failure instead of a half-valid request. The same ListParams
 * then goes to the reply step, where it decides the form of each item and whether the total is
 * sent as a header.
 */
#include "api/list_reply.h"

#include <charconv>

#include "api/records.h"
#include "api/reply.h"
#include "base/json.h"
#include "index/index.h"
#include "memory/words.h"

namespace tolmere {

namespace {

constexpr Failure kBadLimit{400, "Invalid parameter 'limit'"};
constexpr Failure kBadOffset{400, "Invalid parameter 'offset'"};
constexpr Failure kBadFields{400, "Invalid parameter 'fields'"};
constexpr Failure kBadMatch{400, "Invalid parameter 'match'"};
constexpr Failure kBadTag{400, "Invalid parameter 'tag'"};
constexpr Failure kBadType{400, "Invalid parameter 'type'"};
constexpr Failure kBadProject{400, "Invalid parameter 'project'"};
constexpr Failure kBadSince{400, "Invalid parameter 'since'"};
constexpr Failure kBadUntil{400, "Invalid parameter 'until'"};
constexpr Failure kBadSource{400, "Invalid parameter 'source'"};
constexpr Failure kBadSort{400, "Invalid parameter 'sort'"};

// A count written as decimal digits only (no sign, no space), within size_t.
std::optional<size_t> parseCount(std::string_view s) {
  size_t v = 0;
  if (s.empty()) return std::nullopt;
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // pointer is checked too: "10x" yields 10 with end at the x and is refused. A number too large
  // for size_t sets ec.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether items carry "tags" and "project".
bool labelled(const ListParams& p) { return p.summary || p.filter.active(); }

// Stores each value before checking it, so after a failure f is partly filled. An empty return
// means every filter given was accepted.
std::optional<Failure> parseFilter(std::string_view rawQuery, MemoryFilter& f) {
  f.tags = queryParams(rawQuery, "tag");
  for (const std::string& tag : f.tags) {
    if (!isLabelValue(tag, true)) return kBadTag;
  }
  f.type = findQueryParam(rawQuery, "type");
  if (f.type && !isLabelValue(*f.type, false)) return kBadType;
  f.project = findQueryParam(rawQuery, "project");
  if (f.project && !isLabelValue(*f.project, false)) return kBadProject;
  f.source = findQueryParam(rawQuery, "source");
  if (f.source && !isLabelValue(*f.source, false)) return kBadSource;
  if (const auto since = findQueryParam(rawQuery, "since")) {
    f.since = parseTimeBound(*since, false);
    // An empty bound would look the same as no bound at all, so a time that cannot be parsed must
    // end the request here.
    if (!f.since) return kBadSince;
  }
  if (const auto until = findQueryParam(rawQuery, "until")) {
    // The flag marks the upper bound. A bare date stands for the whole day, so until=2025-03-01
    // has to include that day, while since=2025-03-01 begins with it.
    f.until = parseTimeBound(*until, true);
    if (!f.until) return kBadUntil;
  }
  return std::nullopt;
}

}  // namespace

// Parameters that are absent leave out untouched, so the defaults hold only if the caller passes a
// fresh ListParams. With both a bad limit and a bad sort, the failure names limit, which is read
// first.
std::optional<Failure> parseListParams(std::string_view rawQuery, bool forSearch, ListParams& out) {
  if (const auto limit = findQueryParam(rawQuery, "limit")) {
    out.window.limit = parseCount(*limit);
    if (!out.window.limit) return kBadLimit;
    out.windowed = true;
  }
  if (const auto offset = findQueryParam(rawQuery, "offset")) {
    const auto v = parseCount(*offset);
    if (!v) return kBadOffset;
    out.window.offset = *v;
    // Set for offset=0 as well, which leaves the window as it was but still asks for the total.
    out.windowed = true;
  }
  if (const auto fields = findQueryParam(rawQuery, "fields")) {
    if (*fields != "full" && *fields != "summary") return kBadFields;
    out.summary = *fields == "summary";
  }
  if (const auto bad = parseFilter(rawQuery, out.filter)) return bad;
  if (const auto sort = findQueryParam(rawQuery, "sort")) {
    if (*sort != "name" && *sort != "recent") return kBadSort;
    out.window.recent = *sort == "recent";
  }
  // A plain list never looks at "match", so even an unknown value there is no error.
  if (!forSearch) return std::nullopt;
  if (const auto match = findQueryParam(rawQuery, "match")) {
    if (*match == "words") {
      out.match = SearchMode::words;
    } else if (*match != "substring") {
      return kBadMatch;
    }
  }
  return std::nullopt;
}

Response pageReply(const MemoryPage& page, const ListParams& params) {
  // Room for the whole reply (with its newline), so that a large list is
  // not copied as it grows.
  constexpr size_t kItemExtra = kSnippetBytes + 64;
  // Two brackets and the newline.
  size_t size = 3;
  for (const MemoryHit& h : page.hits) {
    const Memory& m = h.memory->memory;
    // An estimate for reserve only: a summary with a 10-byte name, a 40-byte description and a
    // 4-byte type counts as kItemExtra + 54, and the string still grows if that falls short.
    size += kItemExtra + (params.summary ? m.name.size() + m.description.size() + m.type.size()
                                         : h.memory->jsonBytesHint());
  }
  std::string out;
  out.reserve(size);
  const ListItemForm form{params.summary, params.match == SearchMode::words, labelled(params)};
  JsonWriter w(out);
  w.beginArray();
  for (const MemoryHit& h : page.hits) writeListItem(w, h, page.words, form);
  w.endArray();
  Response r = jsonReply(std::move(out));
  if (params.windowed) r.headers.emplace_back("X-Total-Count", std::to_string(page.total));
  return r;
}

}  // namespace tolmere
