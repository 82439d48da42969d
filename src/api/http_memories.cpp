// HTTP handlers of the memory files: list, get, search, create, delete.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/entity_tags.h"
#include "api/handlers.h"
#include "api/html_format.h"
#include "api/list_reply.h"
#include "api/reply.h"
#include "base/json.h"
#include "base/text.h"
#include "index/index.h"
#include "memory/conflict.h"
#include "memory/filter.h"
#include "memory/format.h"
#include "service/errors.h"
#include "service/server.h"

namespace tolmere {

namespace {

constexpr std::string_view kItemPrefix = "/memories/";

// The memory name of a /memories/{name} path.
std::string_view itemName(std::string_view path) {
  if (path.starts_with(kItemPrefix)) path.remove_prefix(kItemPrefix.size());
  return path;
}

// GET /memories?facets (and /memories/search?q=..&facets): in place of the
// list, {"total", "type", "tag", "project", "source"}, each label an object
// of its values and their counts (countFacets).
Response facetsReply(const MemoryFacets& f) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("total");
  w.number(static_cast<double>(f.total));
  const auto counts = [&w](std::string_view key, const std::map<std::string, size_t>& values) {
    w.key(key);
    w.beginObject();
    for (const auto& [value, count] : values) {
      w.key(value);
      w.number(static_cast<double>(count));
    }
    w.endObject();
  };
  counts("type", f.types);
  std::map<std::string, size_t> tags;
  for (const auto& [key, c] : f.tags) tags[c.shown] += c.count;
  counts("tag", tags);
  counts("project", f.projects);
  counts("source", f.sources);
  w.endObject();
  return jsonReply(std::move(out));
}

}  // namespace

// Opt-in "deleted": the deleted memories that have kept versions, as
// [{"name", "deleted": the newest version}].
Response handleListMemories(MemoryServer& s, const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  if (findQueryParam(r.rawQuery, "deleted")) {
    std::string out;
    JsonWriter w(out);
    w.beginArray();
    for (const DeletedMemory& d : s.deletedMemories()) {
      w.beginObject();
      w.member("name", d.name);
      w.key("deleted");
      writeVersionJson(w, d.last);
      w.endObject();
    }
    w.endArray();
    return jsonReply(std::move(out));
  }
  ListParams params;
  if (const auto bad = parseListParams(r.rawQuery, false, params)) return failureReply(*bad);
  if (findQueryParam(r.rawQuery, "facets")) {
    const Result<MemoryFacets> facets = s.memoryFacets("", params.match, params.filter);
    if (!facets) return failureReply(listFailure(facets.error()));
    return facetsReply(*facets);
  }
  const Result<MemoryPage> page = s.listMemoryPage(params.window, params.filter);
  if (!page) return failureReply(listFailure(page.error()));
  return pageReply(*page, params);
}

std::optional<Response> handleListKeptWindow(MemoryServer& s, const Request& r) {
  if (r.method != "GET" || r.rawQuery.empty()) return std::nullopt;
  if (findQueryParam(r.rawQuery, "deleted") || findQueryParam(r.rawQuery, "facets")) {
    return std::nullopt;
  }
  ListParams params;
  if (parseListParams(r.rawQuery, false, params)) return std::nullopt;
  std::shared_ptr<Completion> journaled;
  const std::optional<MemoryPage> page =
      s.listKeptWindow(params.window, params.filter, !params.summary, &journaled);
  if (!page) return std::nullopt;
  Response reply = pageReply(*page, params);
  reply.sendAfter = std::move(journaled);
  return reply;
}

Response handleSearch(MemoryServer& s, const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  const std::string q = queryParam(r.rawQuery, "q");
  ListParams params;
  if (const auto bad = parseListParams(r.rawQuery, true, params)) return failureReply(*bad);
  if (findQueryParam(r.rawQuery, "facets")) {
    if (q.empty()) return failureReply(searchFailure(make_error_code(ServiceErrc::queryRequired)));
    const Result<MemoryFacets> facets = s.memoryFacets(q, params.match, params.filter);
    if (!facets) return failureReply(searchFailure(facets.error()));
    return facetsReply(*facets);
  }
  const Result<MemoryPage> page = s.searchMemoryPage(q, params.match, params.window, params.filter);
  if (!page) return failureReply(searchFailure(page.error()));
  return pageReply(*page, params);
}

namespace {

// GET /memories/{name}?versions: the kept versions, newest first.
Response versionsReply(MemoryServer& s, std::string_view name) {
  const Result<std::vector<MemoryVersion>> versions = s.memoryVersions(name);
  if (!versions) return failureReply(versionsFailure(versions.error()));
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  for (const MemoryVersion& v : *versions) writeVersionJson(w, v);
  w.endArray();
  return jsonReply(std::move(out));
}

// The memory JSON form; with html, also "html": its content rendered; with
// copies, also "conflicts" (the copies' file names) and "merge_markers";
// with labels, also "tags", "project" and "source" (who wrote it); with a
// path, also "path": where its file is.
Response memoryReply(const Memory& m, bool html = false,
                     const std::vector<std::string>* copies = nullptr, bool labels = false,
                     const std::string* path = nullptr) {
  std::string out;
  // The texts, their quotes and keys, and a few escapes, in one allocation.
  out.reserve(m.name.size() + m.description.size() + m.type.size() + m.content.size() + 160);
  JsonWriter w(out);
  writeMemoryFields(w, m);
  if (html) w.member("html", renderMarkdown(m.content));
  if (labels) {
    writeMemoryLabels(w, m);
    w.member("source", m.source);
  }
  if (copies) {
    w.key("conflicts");
    w.beginArray();
    for (const std::string& c : *copies) w.string(c);
    w.endArray();
    w.key("merge_markers");
    w.boolean(hasMergeMarkers(m.content));
  }
  if (path) w.member("path", *path);
  w.endObject();
  return jsonReply(std::move(out));
}

}  // namespace

// Opt-in parameters: "versions" lists the kept versions, "version=T" reads
// one, "etag" adds the ETag of the content read, "format=html" adds the
// rendered content to a memory, "conflicts" adds the conflict copies beside
// it and whether its text holds merge markers, "labels" its tags, project
// and source, "path" the path of its file.
Response handleGetMemory(MemoryServer& s, const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  const std::optional<bool> html = wantsHtml(r.rawQuery);
  if (!html) return failureReply(kInvalidFormat);
  const std::string_view name = itemName(r.path);
  if (findQueryParam(r.rawQuery, "versions")) return versionsReply(s, name);
  if (const auto version = findQueryParam(r.rawQuery, "version")) {
    const Result<Memory> m = s.readMemoryVersion(name, *version);
    if (!m) return failureReply(readVersionFailure(m.error()));
    return memoryReply(*m, *html);
  }
  const bool withTag = findQueryParam(r.rawQuery, "etag").has_value();
  std::string tag;
  const Result<Memory> m = s.readMemory(name, withTag ? &tag : nullptr);
  if (!m) return failureReply(readMemoryFailure(m.error()));
  std::optional<std::vector<std::string>> copies;
  if (findQueryParam(r.rawQuery, "conflicts")) {
    Result<std::vector<std::string>> found = s.conflictCopies(name);
    if (!found) return failureReply(readMemoryFailure(found.error()));
    copies = std::move(*found);
  }
  const bool labels = findQueryParam(r.rawQuery, "labels").has_value();
  std::optional<std::string> path;
  if (findQueryParam(r.rawQuery, "path")) path = s.memoryFilePath(name);
  Response reply =
      memoryReply(*m, *html, copies ? &*copies : nullptr, labels, path ? &*path : nullptr);
  if (withTag) reply.headers.emplace_back("ETag", tag);
  return reply;
}

std::optional<Response> handleGetKeptMemory(MemoryServer& s, const Request& r) {
  if (r.method != "GET" || !r.rawQuery.empty()) return std::nullopt;
  std::shared_ptr<Completion> journaled;
  const CachedMemoryPtr m = s.readKeptMemory(itemName(r.path), &journaled);
  if (!m) return std::nullopt;
  Response reply = memoryReply(m->memory);
  reply.sendAfter = std::move(journaled);
  return reply;
}

namespace {

// The opt-in write options of POST /memories/create: "mode=append" and the
// If-Match / If-None-Match: * headers. nullopt (and *bad set) when one of
// them is malformed.
std::optional<WriteOptions> writeOptionsOf(const Request& r, Failure* bad) {
  WriteOptions o;
  if (const auto mode = findQueryParam(r.rawQuery, "mode")) {
    if (*mode == "append") {
      o.append = true;
    } else if (*mode != "replace") {
      *bad = {400, "Invalid parameter 'mode'"};
      return std::nullopt;
    }
  }
  if (const auto ifMatch = r.header("If-Match")) {
    o.ifMatch = parseEntityTags(*ifMatch);
    if (!o.ifMatch) {
      *bad = {400, "Invalid header 'If-Match'"};
      return std::nullopt;
    }
  }
  if (const auto ifNoneMatch = r.header("If-None-Match")) {
    const auto tags = parseEntityTags(*ifNoneMatch);
    if (!tags || *tags != std::vector<std::string>{"*"}) {
      *bad = {400, "Invalid header 'If-None-Match': only * is supported"};
      return std::nullopt;
    }
    o.ifAbsent = true;
  }
  return o;
}

bool optedIn(const WriteOptions& o) {
  return o.append || o.ifMatch || o.ifAbsent || !o.lines.empty();
}

// POST /memories/create?labels: the body's "tags" (comma-separated) and
// "project" set the memory's tags and project lines ("" removes a line).
// False (and *bad set) when the body cannot be read or a value cannot be
// written on a frontmatter line.
bool addLabelLines(const Request& r, WriteOptions& o, Failure* bad) {
  std::string tags, project;
  if (!decodeStringFields(r.body, {{"tags", &tags}, {"project", &project}})) {
    *bad = kInvalidBody;
    return false;
  }
  std::vector<std::string> list;
  for (size_t at = 0; at <= tags.size();) {
    const size_t comma = std::min(tags.find(',', at), tags.size());
    const std::string tag(trimSpace(std::string_view(tags).substr(at, comma - at)));
    if (!tag.empty()) list.push_back(tag);
    at = comma + 1;
  }
  for (const std::string& tag : list) {
    if (!isLabelValue(tag, true)) {
      *bad = {400, "Invalid parameter 'tags'"};
      return false;
    }
  }
  if (!project.empty() && !isLabelValue(project, false)) {
    *bad = {400, "Invalid parameter 'project'"};
    return false;
  }
  o.lines.push_back({{"tags", list.empty() ? "" : formatTagList(list)}});
  o.lines.push_back({{"project", project}});
  return true;
}

// POST /memories/create?restore=<version>: the version's bytes back as the
// memory named in the body, under the request's If-Match / If-None-Match.
Response restoreReply(MemoryServer& s, std::string_view name, std::string_view version,
                      const WriteOptions& options) {
  constexpr Failure kBadRestore{400, "Invalid parameter 'restore'"};
  if (options.append) return failureReply(kBadRestore);
  const Result<WriteResult> restored = s.restoreMemory(name, version, options);
  if (!restored) {
    const std::error_code ec = restored.error();
    return failureReply(ec == ServiceErrc::badVersion ? kBadRestore : restoreFailure(ec));
  }
  Response reply = mapReply({{"name", restored->file}, {"status", "restored"}});
  reply.headers.emplace_back("ETag", restored->tag);
  return reply;
}

// POST /memories/create?similar: the write as without it (plain: a create
// with no other opt-in, answered without an ETag), its reply with
// "similar" added: the other memories like the one written, best first.
Response similarReply(MemoryServer& s, const Memory& m, WriteOptions options, bool plain) {
  options.fieldsOnly = plain;
  const Result<WriteReport> report = s.writeMemoryReported(m, options, true);
  if (!report) return failureReply(writeMemoryFailure(report.error()));
  if (report->refused) return failureReply(writeMemoryFailure(report->refused));
  const bool appended = options.append && !report->written.created;
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("name", report->written.file);
  w.key("similar");
  w.beginArray();
  for (const SimilarMemory& other : report->similar) writeSimilarJson(w, other);
  w.endArray();
  w.member("status", appended ? "appended" : "created");
  w.endObject();
  Response reply = jsonReply(std::move(out), appended ? 200 : 201);
  if (!plain) reply.headers.emplace_back("ETag", report->written.tag);
  return reply;
}

}  // namespace

Response handleCreateMemory(MemoryServer& s, const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  Memory m;
  std::string modTime;  // decoded so that a wrong type fails, then unused
  if (!decodeStringFields(r.body, {{"name", &m.name},
                                   {"description", &m.description},
                                   {"type", &m.type},
                                   {"content", &m.content},
                                   {"mod_time", &modTime}})) {
    return failureReply(kInvalidBody);
  }
  Failure bad{};
  std::optional<WriteOptions> options = writeOptionsOf(r, &bad);
  if (!options) return failureReply(bad);
  if (findQueryParam(r.rawQuery, "labels") && !addLabelLines(r, *options, &bad)) {
    return failureReply(bad);
  }
  if (const auto version = findQueryParam(r.rawQuery, "restore")) {
    return restoreReply(s, m.name, *version, *options);
  }
  const bool plain = !optedIn(*options);
  if (findQueryParam(r.rawQuery, "similar")) return similarReply(s, m, *options, plain);
  if (plain) {
    const Result<std::string> file = s.createMemory(m);
    if (!file) return failureReply(writeMemoryFailure(file.error()));
    return mapReply({{"name", *file}, {"status", "created"}}, 201);
  }
  const Result<WriteResult> written = s.writeMemory(m, *options);
  if (!written) return failureReply(writeMemoryFailure(written.error()));
  const bool appended = options->append && !written->created;
  Response reply =
      mapReply({{"name", written->file}, {"status", appended ? "appended" : "created"}},
               appended ? 200 : 201);
  reply.headers.emplace_back("ETag", written->tag);
  return reply;
}

Response handleDeleteMemory(MemoryServer& s, const Request& r) {
  if (r.method != "DELETE") return failureReply(kMethodNotAllowed);
  const Result<std::string> file = s.deleteMemory(itemName(r.path));
  if (!file) return failureReply(deleteMemoryFailure(file.error()));
  return mapReply({{"name", *file}, {"status", "deleted"}});
}

}  // namespace tolmere
