#include "api/list_reply.h"

#include <charconv>
#include <cmath>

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

// A count written as decimal digits only (no sign, no space), within size_t.
std::optional<size_t> parseCount(std::string_view s) {
  size_t v = 0;
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Scores are shown to three decimals; ranking used the exact values.
double shownScore(double score) { return std::round(score * 1000) / 1000; }

// m's JSON with "summary" in place of "content"; the object left open.
void writeSummaryHead(JsonWriter& w, const Memory& m) {
  w.beginObject();
  w.member("name", m.name);
  w.member("description", m.description);
  w.member("type", m.type);
  w.member("summary", generateSummary(m.content));
  w.member("mod_time", m.modTime);
}

void appendRankedExtras(std::string& out, const MemoryHit& h,
                        const std::vector<std::string>& words) {
  out += ",\"snippet\":";
  appendJsonString(out, makeSnippet(h.memory->memory.content, words));
  out += ",\"score\":";
  appendJsonNumber(out, shownScore(h.score));
}

// ,"tags":[...],"project":"..." for an object being written.
void appendLabels(std::string& out, const Memory& m) {
  out += ",\"tags\":[";
  for (size_t i = 0; i < m.tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, m.tags[i]);
  }
  out += "],\"project\":";
  appendJsonString(out, m.project);
}

// Whether items carry "tags" and "project".
bool labelled(const ListParams& p) { return p.summary || p.filter.active(); }

void appendItem(std::string& out, const MemoryHit& h, const MemoryPage& page, const ListParams& p) {
  const bool ranked = p.match == SearchMode::words;
  const CachedMemory& m = *h.memory;
  if (!p.summary && !ranked && !labelled(p)) {
    out += m.json();
    return;
  }
  if (p.summary) {
    JsonWriter w(out);
    writeSummaryHead(w, m.memory);  // the object is left open
  } else {
    out.append(m.json(), 0, m.json().size() - 1);  // without its closing brace
  }
  if (ranked) appendRankedExtras(out, h, page.words);
  if (labelled(p)) appendLabels(out, m.memory);
  out.push_back('}');
}

std::optional<Failure> parseFilter(std::string_view rawQuery, MemoryFilter& f) {
  f.tags = queryParams(rawQuery, "tag");
  for (const std::string& tag : f.tags) {
    if (!isLabelValue(tag, true)) return kBadTag;
  }
  f.type = findQueryParam(rawQuery, "type");
  if (f.type && !isLabelValue(*f.type, false)) return kBadType;
  f.project = findQueryParam(rawQuery, "project");
  if (f.project && !isLabelValue(*f.project, false)) return kBadProject;
  if (const auto since = findQueryParam(rawQuery, "since")) {
    f.since = parseTimeBound(*since, false);
    if (!f.since) return kBadSince;
  }
  if (const auto until = findQueryParam(rawQuery, "until")) {
    f.until = parseTimeBound(*until, true);
    if (!f.until) return kBadUntil;
  }
  return std::nullopt;
}

}  // namespace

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
    out.windowed = true;
  }
  if (const auto fields = findQueryParam(rawQuery, "fields")) {
    if (*fields != "full" && *fields != "summary") return kBadFields;
    out.summary = *fields == "summary";
  }
  if (const auto bad = parseFilter(rawQuery, out.filter)) return bad;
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
  size_t size = 3;
  for (const MemoryHit& h : page.hits) {
    const Memory& m = h.memory->memory;
    size += kItemExtra + (params.summary ? m.name.size() + m.description.size() + m.type.size()
                                         : h.memory->json().size());
  }
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < page.hits.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendItem(out, page.hits[i], page, params);
  }
  out.push_back(']');
  Response r = jsonReply(std::move(out));
  if (params.windowed) r.headers.emplace_back("X-Total-Count", std::to_string(page.total));
  return r;
}

}  // namespace tolmere
