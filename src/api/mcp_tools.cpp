// The MCP tools. Each takes its typed arguments and calls the same
// MemoryServer operation as its HTTP endpoint, so it journals, locks and
// fails alike; a failure comes back as a tool error with the endpoint's
// message.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/failures.h"
#include "api/mcp.h"
#include "api/records.h"
#include "base/json.h"
#include "base/text.h"
#include "index/similarity.h"
#include "memory/conflict.h"
#include "memory/filter.h"
#include "memory/history.h"
#include "memory/words.h"
#include "service/errors.h"

namespace tolmere {

namespace {

using Type = McpParam::Type;

// A double because countArg takes its fallback in the form JSON numbers arrive in. The limit text
// of memory_list and memory_search in makeTools repeats these two defaults (50 and 10), so change
// the constants and the texts together.
constexpr double kDefaultListLimit = 50;
constexpr double kDefaultSearchLimit = 10;

// Only the message reaches the model. The last value is false here because the text is a plain
// sentence; refusedWrite is an error too, but it leaves that value at its default because its body
// is JSON.
McpToolResult failed(const Failure& f) { return {std::string(f.message), true, false}; }

// For answers made of string values alone. Anything with a number, a boolean or an array needs a
// JsonWriter instead.
McpToolResult stringMap(const std::map<std::string, std::string>& m) {
  return {encodeStringMap(m), false};
}

// The writer fills out through a reference, so out may be moved into the result only after the
// last write. The other handlers that build JSON follow the same order.
McpToolResult memoryResult(const Memory& m) {
  std::string out;
  JsonWriter w(out);
  writeMemoryJson(w, m);
  return {std::move(out), false};
}

// The copies a file-sync engine left beside m, or nullptr.
const std::vector<std::string>* copiesOf(const Memory& m, const ConflictCopies& copies) {
  // The map is keyed by file name while a memory's name lacks the extension, so "project-alpha" is
  // looked up as "project-alpha.md". The pointer leads into the map and holds only while the map
  // lives unchanged.
  const auto it = copies.find(m.name + ".md");
  return it == copies.end() ? nullptr : &it->second;
}

// A count argument as a size (counts beyond any list are all the same).
size_t countArg(const McpArgs& a, std::string_view name, double fallback) {
  // Expects a whole number that is not negative, which fits() demands of Count and Index
  // parameters: converting a negative double to size_t is undefined.
  const double v = a.num(name, fallback);
  // A double too large for size_t is undefined to convert as well, so huge values are cut to 1e18.
  // That fits a 64-bit size_t and leaves room for pageResult to add the number of shown items to
  // the offset without wrapping.
  return v >= 1e18 ? static_cast<size_t>(1e18) : static_cast<size_t>(v);
}

// The default limit comes from the caller because listing and searching differ in it; a missing
// offset starts at the first result.
ListWindow windowArgs(const McpArgs& a, double defaultLimit) {
  ListWindow w;
  w.offset = countArg(a, "offset", 0);
  w.limit = countArg(a, "limit", defaultLimit);
  return w;
}

// The page's items written by `write`, with the total, the number left out
// and, when some were, a note saying how to see them.
template <class Write>
McpToolResult pageResult(const MemoryPage& page, const ListWindow& window, std::string_view hint,
                         Write write) {
  // For total 120, offset 50 and 50 hits: shown is 50, after is 120 - min(120, 100) = 20 and
  // omitted is 120 - 50 = 70, so the note offers 20 more from offset 100. On the last page (offset
  // 100, 20 hits) after is 0 and omitted is 100, so the note only tells of the 100 before the
  // offset.
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("memories");
  w.beginArray();
  for (const MemoryHit& h : page.hits) write(w, h);
  w.endArray();
  const size_t shown = page.hits.size();
  // The sizes are unsigned, so the min keeps an offset past the end from wrapping: with total 120
  // and offset 500 this gives 0, not a huge count.
  const size_t after = page.total - std::min(page.total, window.offset + shown);
  w.key("total");
  w.number(static_cast<double>(page.total));
  w.key("omitted");
  // Counts what is left out on both sides of the page, while after counts only what follows it.
  // This subtraction needs a total that covers at least the hits of the page.
  w.number(static_cast<double>(page.total - shown));
  if (after > 0) {
    w.member("note", std::to_string(after) + " more not shown; pass offset " +
                         std::to_string(window.offset + shown) + " for the next ones, or " +
                         std::string(hint));
  } else if (shown < page.total) {
    w.member("note", std::to_string(page.total - shown) + " before offset " +
                         std::to_string(window.offset) + " not shown");
  }
  w.endObject();
  return {std::move(out), false};
}

// The filter of memory_list and memory_search: the scope of the request's
// project unless all_projects or project is given, then the filter
// arguments; a message naming the argument when one is not allowed.
std::variant<MemoryFilter, std::string> filterArgs(const McpArgs& a) {
  // all_projects only drops the request's scope. A project argument given with it still narrows
  // the result below.
  MemoryFilter f = a.flag("all_projects") ? MemoryFilter{} : a.context().scope();
  // Tags may come as an array or as one comma-separated string; McpArgs::strings turns both into
  // trimmed, non-empty items, so the check below never meets an empty tag.
  f.tags = a.strings("tag");
  for (const std::string& tag : f.tags) {
    if (!isLabelValue(tag, true)) return "Argument 'tag' holds a tag that is not allowed";
  }
  // An empty type counts as not given, so it sets no filter instead of asking for memories without
  // a type.
  if (const std::string type = a.str("type"); !type.empty()) f.type = type;
  // A named project replaces the one in scope. Clearing unscoped matters as well: the scope also
  // lets in memories of no project, and those must not show up when one project is asked for.
  if (const std::string project = a.str("project"); !project.empty()) {
    f.project = project;
    f.unscoped = false;
  }
  // Both bounds run through the same steps; end picks the argument's name, the way the text is
  // parsed and the field that is set. It is passed to parseTimeBound because a bare date means
  // different moments: as "since" the day's start, as "until" the whole day.
  for (const bool end : {false, true}) {
    const std::string_view name = end ? "until" : "since";
    const std::string text = a.str(name);
    if (text.empty()) continue;
    const std::optional<time_t> t = parseTimeBound(text, end);
    // A bound that cannot be parsed ends the call with a message. Skipping it would return a wider
    // result than the model asked for without telling it.
    if (!t) {
      return "Argument '" + std::string(name) + "' must be a date (YYYY-MM-DD) or an RFC 3339 time";
    }
    (end ? f.until : f.since) = t;
  }
  return f;
}

// Arguments are settled before the server is called, so a bad filter costs no listing. The server
// call fills copies along with the page, and the lambda reads copies by reference, so pageResult
// may run only after that call has succeeded.
McpToolResult listMemories(MemoryServer& s, const McpArgs& a) {
  const ListWindow window = windowArgs(a, kDefaultListLimit);
  const auto filter = filterArgs(a);
  // get_if gives nullptr when the variant holds a filter, so from here on std::get<MemoryFilter>
  // cannot throw.
  if (const auto* problem = std::get_if<std::string>(&filter)) return {*problem, true, false};
  ConflictCopies copies;
  const Result<MemoryPage> page =
      s.listMemoryPageAttached(window, &copies, std::get<MemoryFilter>(filter));
  if (!page) return failed(listFailure(page.error()));
  return pageResult(*page, window, "narrow the list with memory_search",
                    [&](JsonWriter& w, const MemoryHit& h) {
                      writeHeaderRecord(w, h.memory->memory, copiesOf(h.memory->memory, copies));
                    });
}

// What memory_read adds about sync conflicts: the copies beside the memory
// ("conflicts"), git's merge markers in its text ("merge_markers"), or, for
// a copy itself, the memory it belongs to ("conflict_of"); with a note on
// how to settle them.
void writeConflictState(JsonWriter& w, MemoryServer& s, const std::string& name,
                        std::string_view content) {
  // Expects a JSON object already open in w and leaves it open, adding members only. A failed
  // lookup of the copies does not fail the read: the memory is still returned, just without a
  // "conflicts" list.
  const Result<std::vector<std::string>> copies = s.conflictCopies(name);
  const bool markers = hasMergeMarkers(content);
  // The key is left out when there are no copies, so a memory without conflicts reads the same as
  // before and its mere presence tells the model to act.
  if (copies && !copies->empty()) {
    w.key("conflicts");
    w.beginArray();
    for (const std::string& c : *copies) w.string(c);
    w.endArray();
  }
  if (markers) {
    w.key("merge_markers");
    w.boolean(true);
  }
  // Whether this memory is itself a copy is judged from its file name alone, so the name is first
  // turned into one. A name that gives no file simply counts as having no owner.
  const Result<std::string> file = MemoryServer::memoryFile(name);
  const std::optional<std::string> owner = file ? conflictOwner(*file) : std::nullopt;
  // One note at most is written, since a JSON object should not repeat a key. Being a copy comes
  // first, because the settling then has to happen on the owner and not on the memory that was
  // read.
  if (owner) {
    w.member("conflict_of", *owner);
    w.member("note",
             "This is a conflict copy a file-sync engine left beside " + *owner +
                 " when two machines changed it at once. Settle it with memory_resolve on that "
                 "memory: merge, keep one, or discard (every text replaced is kept as a version).");
  } else if ((copies && !copies->empty()) || markers) {
    // With both markers and copies present the note speaks of the markers alone, while the
    // "conflicts" list above still names the copies. After the markers are settled, the next read
    // gives the note about the copies.
    w.member("note",
             markers ? "The text holds unresolved merge markers (<<<<<<< ======= >>>>>>>): "
                       "write the settled text back with memory_create and overwrite: true."
                     : "Another machine changed this memory at the same time; its text is in the "
                       "conflict copies listed. Read them (memory_read with a copy's name), then "
                       "settle with memory_resolve: merge, keep one, or discard the copies (every "
                       "text replaced is kept as a version).");
  }
}

// The memory with its entity tag, which memory_create and memory_append
// take back to make sure they change the text that was read.
McpToolResult readMemory(MemoryServer& s, const McpArgs& a) {
  // Filled by the same call that returns the text, so the two belong together. A tag fetched
  // separately could belong to a later text, and a conditional write would then replace something
  // the model never saw.
  std::string tag;
  const Result<Memory> m = s.readMemory(a.str("name"), &tag);
  if (!m) return failed(readMemoryFailure(m.error()));
  std::string out;
  JsonWriter w(out);
  // Opens the object and leaves it open for the members below, unlike writeMemoryJson in
  // memoryResult, which writes a complete one. The endObject at the end closes it.
  writeMemoryFields(w, *m);
  w.member("etag", tag);
  writeLabelsIfAny(w, *m);
  if (!m->source.empty()) w.member("source", m->source);
  // Must stay before endObject, as it adds members to the open object. It asks the server again by
  // name, so the copies it lists are those found after the text was read.
  writeConflictState(w, s, a.str("name"), m->content);
  w.endObject();
  return {std::move(out), false};
}

// The argument check knows only types, so the allowed values of match are tested here. Missing or
// empty means "words", and after this test anything other than "substring" is a ranked search.
McpToolResult searchMemories(MemoryServer& s, const McpArgs& a) {
  const std::string match = a.str("match");
  if (!match.empty() && match != "words" && match != "substring") {
    return {"Argument 'match' must be \"words\" or \"substring\"", true, false};
  }
  const bool ranked = match != "substring";
  const ListWindow window = windowArgs(a, kDefaultSearchLimit);
  const auto filter = filterArgs(a);
  if (const auto* problem = std::get_if<std::string>(&filter)) return {*problem, true, false};
  ConflictCopies copies;
  // The page also carries the words the search used. They go to writeHitRecord with each hit,
  // along with ranked, so that a record is written to suit the search mode.
  const Result<MemoryPage> page =
      s.searchMemoryPageAttached(a.str("query"), ranked ? SearchMode::words : SearchMode::substring,
                                 window, &copies, std::get<MemoryFilter>(filter));
  if (!page) return failed(searchFailure(page.error()));
  return pageResult(*page, window, "use a more specific query",
                    [&](JsonWriter& w, const MemoryHit& h) {
                      writeHitRecord(w, h, page->words, ranked, copiesOf(h.memory->memory, copies));
                    });
}

// The fallback threshold is the constant from the similarity index, and the parameter's text in
// makeTools quotes it as 0.3; keep the two in step.
McpToolResult similarMemories(MemoryServer& s, const McpArgs& a) {
  const auto found = s.similarMemories(a.str("query"), a.num("threshold", kDefaultThreshold));
  if (!found) return failed(similarFailure(found.error()));
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("similar");
  // The list is already encoded JSON, so it goes in raw. Written as a string it would be quoted
  // and escaped, and the answer would no longer match kSimilarSchema.
  w.raw(encodeSimilarList(*found));
  w.endObject();
  return {std::move(out), false};
}

// The write options of memory_create and memory_append: an etag makes the
// write conditional on the text the model read; without one, memory_create
// never replaces an existing memory unless told to overwrite.
//
// The frontmatter lines they set: tags and project when given (empty ones
// removing theirs), else the request's project on a memory they create;
// and the client as source.
WriteOptions writeOptions(const McpArgs& a, bool append) {
  // Expects labels that checkLabels has passed, since tags and project are put into frontmatter
  // lines here without another test.
  WriteOptions o;
  o.append = append;
  // Asks find instead of looking at the value, because missing and empty differ here: without the
  // argument no tags line is set and the memory keeps its tags, while [] sets an empty one and
  // removes them.
  if (a.find("tags")) {
    const std::vector<std::string> tags = a.strings("tags");
    o.lines.push_back({{"tags", tags.empty() ? "" : formatTagList(tags)}});
  }
  if (a.find("project")) {
    o.lines.push_back({{"project", a.str("project")}});
  } else if (!a.context().project.empty()) {
    // The true limits this line to a memory the write creates. Without it, appending from one
    // project to a memory of another would move that memory into the request's project.
    o.lines.push_back({{"project", a.context().project}, true});
  }
  // Carries no such limit, so a write to an existing memory also records the client that made it.
  if (!a.context().source.empty()) o.lines.push_back({{"source", a.context().source}});
  // An etag wins over overwrite: with both given, the write still goes through only on the text
  // that was read. A create with neither gets ifAbsent, a create with overwrite alone gets no
  // condition, and an append without an etag gets none either, since it keeps the old text anyway.
  if (const std::string tag = a.str("etag"); !tag.empty()) {
    o.ifMatch = std::vector<std::string>{tag};
  } else if (!append && !a.flag("overwrite")) {
    o.ifAbsent = true;
  }
  return o;
}

// "" when the tags and project arguments can be written, else a message.
std::string checkLabels(const McpArgs& a) {
  // A tag string such as "a,b" has been split into two tags by now, but array items are kept
  // whole, so the item "a,b" reaches this test and is refused. Written out, its comma would make
  // two tags of it.
  for (const std::string& tag : a.strings("tags")) {
    if (!isLabelValue(tag, true)) {
      return "Argument 'tags' holds a tag that is not allowed (no control characters, ',', '[' "
             "or ']')";
    }
  }
  // An empty project passes because it is the way to remove the line. The false asks for the
  // project rules, which, as the messages show, differ from those for tags: commas and brackets
  // are fine, outer spaces are not.
  const std::string project = a.str("project");
  if (!project.empty() && !isLabelValue(project, false)) {
    return "Argument 'project' is not allowed (no control characters, no leading or trailing "
           "space)";
  }
  return "";
}

// Missing arguments become empty strings. For an append, an empty description or type stands for
// keeping the current one.
Memory memoryArgs(const McpArgs& a) {
  Memory m;
  m.name = a.str("name");
  m.description = a.str("description");
  m.type = a.str("type");
  m.content = a.str("content");
  return m;
}

// A refused write, told so that the model can decide: the memory's current
// description and tag, and what to do instead.
McpToolResult refusedWrite(const WriteReport& r) {
  // Returned as an error but with a JSON body, so that the model can use the tag and description
  // in its next call. memory_create and memory_append declare these statuses in their schemas.
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  // Any refusal other than memoryExists is told as a change since the read, the case of an etag
  // that no longer matches.
  const bool exists = r.refused == ServiceErrc::memoryExists;
  w.member("status", exists ? "exists" : "changed");
  w.member("name", r.file);
  // The current memory may be absent from the report. The description and etag are then left out
  // together, and the schemas require neither.
  if (r.current) {
    w.member("description", r.current->description);
    w.member("etag", r.currentTag);
  }
  w.member("note",
           exists ? "A memory of this name already exists. Read it (memory_read), then add to it "
                    "with memory_append, replace it with memory_create and overwrite: true (its "
                    "text is kept as a version), or choose another name."
                  : "The memory changed since you read it. Read it again (memory_read) and apply "
                    "your change to the current text, passing its new etag.");
  w.endObject();
  return {std::move(out), true};
}

// memory_create and memory_append. A created memory comes with the other
// memories that resemble it, so that the model can fold a near-duplicate
// into one of them instead.
McpToolResult writeTool(MemoryServer& s, const McpArgs& a, bool append) {
  // The order matters: bad labels are refused before anything is written, a failed write is
  // answered with the endpoint's message, and only a write that was neither failed nor refused has
  // a written part to report.
  if (std::string problem = checkLabels(a); !problem.empty()) return {problem, true, false};
  const Result<WriteReport> r =
      s.writeMemoryReported(memoryArgs(a), writeOptions(a, append), !append);
  if (!r) return failed(writeMemoryFailure(r.error()));
  if (r->refused) return refusedWrite(*r);
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  // An append reports what really happened: "created" if the memory did not exist, else
  // "appended". A create says "created" even when it replaced a memory.
  w.member("status", append && !r->written.created ? "appended" : "created");
  w.member("name", r->written.file);
  w.member("etag", r->written.tag);
  // A create carries the list even when it is empty, so the model can tell "nothing similar" from
  // a tool that does not look.
  if (!append) {
    w.key("similar");
    w.beginArray();
    for (const SimilarMemory& other : r->similar) writeSimilarJson(w, other);
    w.endArray();
  }
  if (!r->similar.empty()) {
    w.member("note",
             "Similar memories already exist. If one covers the same subject, merge this into it "
             "(memory_read, then memory_append or memory_create with its name) and memory_delete "
             "the duplicate.");
  }
  w.endObject();
  return {std::move(out), false};
}

// The tool table takes handlers with two parameters, so these two wrappers fix the append flag of
// writeTool.
McpToolResult createMemory(MemoryServer& s, const McpArgs& a) { return writeTool(s, a, false); }

McpToolResult appendMemory(MemoryServer& s, const McpArgs& a) { return writeTool(s, a, true); }

// A memory without versions is a success: the answer holds an empty array and a note, so the model
// does not take it for a wrong name.
McpToolResult listVersions(MemoryServer& s, const McpArgs& a) {
  const Result<std::vector<MemoryVersion>> versions = s.memoryVersions(a.str("name"));
  if (!versions) return failed(versionsFailure(versions.error()));
  const Result<std::string> file = MemoryServer::memoryFile(a.str("name"));
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("name", *file);
  w.key("versions");
  w.beginArray();
  for (const MemoryVersion& v : *versions) writeVersionJson(w, v);
  w.endArray();
  if (versions->empty()) w.member("note", "No earlier versions are kept for this memory.");
  w.endObject();
  return {std::move(out), false};
}

// The answer gives the file name the server reports, not the argument, which may lack the
// extension.
McpToolResult restoreMemory(MemoryServer& s, const McpArgs& a) {
  const Result<WriteResult> restored = s.restoreMemory(a.str("name"), a.str("version"));
  if (!restored) return failed(restoreFailure(restored.error()));
  return stringMap({{"name", restored->file}, {"status", "restored"}});
}

McpToolResult deleteMemory(MemoryServer& s, const McpArgs& a) {
  const Result<std::string> file = s.deleteMemory(a.str("name"));
  if (!file) return failed(deleteMemoryFailure(file.error()));
  return stringMap({{"name", *file}, {"status", "deleted"}});
}

// Arguments that do not suit the action are passed on as they are; this function only translates
// text into the request.
McpToolResult resolveConflict(MemoryServer& s, const McpArgs& a) {
  ResolveRequest q;
  q.name = a.str("name");
  const std::string action = a.str("action");
  if (action == "merge") {
    q.action = ResolveAction::merge;
  } else if (action == "keep") {
    q.action = ResolveAction::keep;
  } else if (action == "discard") {
    q.action = ResolveAction::discard;
  } else {
    return {"Argument 'action' must be \"merge\", \"keep\" or \"discard\"", true};
  }
  // May be empty; for "keep" that stands for the memory's own text.
  q.keep = a.str("keep");
  // Empty content is treated as not given, so a merge then folds the copies in by itself instead
  // of replacing the body with nothing.
  if (const std::string content = a.str("content"); !content.empty()) q.content = content;
  // An empty list of copies stands for all of them when discarding, so a name is added only when
  // one was given.
  if (const std::string copy = a.str("copy"); !copy.empty()) q.copies.push_back(copy);
  const Result<ResolveResult> done = s.resolveConflict(q);
  if (!done) return failed(resolveFailure(done.error()));
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("status", "resolved");
  // "discarded" is written even when empty, as kResolveSchema requires it, while "remaining"
  // appears only when copies are left. Discarding one copy of three gives one name in the first
  // and two in the second.
  w.member("name", done->file);
  w.key("discarded");
  w.beginArray();
  for (const std::string& c : done->discarded) w.string(c);
  w.endArray();
  if (!done->remaining.empty()) {
    w.key("remaining");
    w.beginArray();
    for (const std::string& c : done->remaining) w.string(c);
    w.endArray();
  }
  w.endObject();
  return {std::move(out), false};
}

// A default persona is answered with its name and content alone, any other with the full memory
// record; this is why kSoulSchema requires just those two fields.
McpToolResult readSoul(MemoryServer& s, const McpArgs&) {
  const Result<Persona> p = s.readPersona();
  if (!p) return failed(readSoulFailure(p.error()));
  if (p->isDefault) return stringMap({{"name", p->memory.name}, {"content", p->memory.content}});
  return memoryResult(p->memory);
}

McpToolResult updateSoul(MemoryServer& s, const McpArgs& a) {
  // An error_code converts to true when it holds an error, so this branch is the failure.
  if (const std::error_code ec = s.updateSoul(a.str("content"))) {
    return failed(writeSoulFailure(ec));
  }
  return stringMap({{"status", "updated"}});
}

McpToolResult readJournal(MemoryServer& s, const McpArgs& a) {
  // Not const, so that the date and the text can be moved out below. The date comes from the
  // result and not from the argument, which may be empty for today: the model learns which day it
  // got.
  Result<JournalDay> day = s.readJournal(a.str("date"));
  if (!day) return failed(readJournalFailure(day.error()));
  return stringMap({{"date", std::move(day->date)}, {"content", std::move(day->content)}});
}

McpToolResult addNote(MemoryServer& s, const McpArgs& a) {
  s.addJournalNote(a.str("entry"));
  return stringMap({{"status", "logged"}});
}

// An empty save_as logs the task without saving a memory. The request's project and source go
// along in that order.
McpToolResult logTask(MemoryServer& s, const McpArgs& a) {
  s.logTask(a.str("task"), a.str("result"), a.str("save_as"),
            {a.context().project, a.context().source});
  return stringMap({{"status", "logged"}});
}

// The values are positional here and in makeTools: name, type, required, description. Parameters
// used by several tools are kept as constants so that their wording cannot drift apart.
const McpParam kOffset{"offset", Type::Index, false,
                       "Results to skip first, to page through a long result (default 0)."};
// For tools that address a memory by name. memory_create and memory_append describe the name in
// their own words, since there it may be a new one.
const McpParam kName{"name", Type::String, true,
                     "The memory's name (file name with or without .md)."};
const McpParam kTagFilter{"tag", Type::Strings, false, "Only memories with all of these tags."};
const McpParam kTypeFilter{"type", Type::String, false, "Only memories of this type."};
const McpParam kProjectFilter{"project", Type::String, false,
                              "Only memories of this project (any project in scope is ignored)."};
const McpParam kSince{
    "since", Type::String, false,
    "Only memories modified at or after this date (YYYY-MM-DD) or RFC 3339 time."};
const McpParam kUntil{"until", Type::String, false,
                      "Only memories modified at or before this date (YYYY-MM-DD, the whole day) "
                      "or RFC 3339 time."};
const McpParam kAllProjects{"all_projects", Type::Boolean, false,
                            "Include every project's memories; by default, when a project is in "
                            "scope, only its memories and those of no project (default false)."};
// Shared by memory_create and memory_append. The text promises that leaving the argument out
// differs from passing an empty value, which writeOptions keeps by asking find; the same goes for
// kProject.
const McpParam kTags{"tags", Type::Strings, false,
                     "The memory's tags, e.g. [\"build\", \"ci\"]; replaces its tags ([] "
                     "removes them; default: keep them)."};
const McpParam kProject{"project", Type::String, false,
                        "The project the memory belongs to (\"\" for none; default: keep it, or "
                        "the project in scope for a new memory)."};

// The tool's own parameters, then the window's offset and the filters that
// memory_list and memory_search share.
std::vector<McpParam> withListFilters(std::vector<McpParam> own) {
  // The tool's own parameters stay in front and so come first in the schema that writeInputSchema
  // writes. None of them may reuse a name added here, or the schema would hold the key twice.
  own.insert(own.end(),
             {kOffset, kTagFilter, kTypeFilter, kProjectFilter, kSince, kUntil, kAllProjects});
  return own;
}

// The JSON Schemas of the tools' answers (2020-12, the dialect a schema
// without $schema is read in).
#define TOLMERE_HEADER_PROPS                                     \
  R"("name":{"type":"string"},"description":{"type":"string"},)" \
  R"("type":{"type":"string"},"mod_time":{"type":"string"},)"    \
  R"("tags":{"type":"array","items":{"type":"string"}},"project":{"type":"string"})"
#define TOLMERE_SIMILAR_ITEM                                        \
  R"({"type":"object","properties":{"name":{"type":"string"},)"     \
  R"("description":{"type":"string"},"summary":{"type":"string"},)" \
  R"("score":{"type":"number"}},"required":["name","description","summary","score"]})"
// The argument must be a string literal, since the pieces are joined by the compiler as adjacent
// literals. The commas in its JSON sit inside the literal and so do not split the macro argument.
#define TOLMERE_PAGE(item)                                                                \
  R"({"type":"object","properties":{"memories":{"type":"array","items":)" item            \
  R"(},"total":{"type":"integer","minimum":0},"omitted":{"type":"integer","minimum":0},)" \
  R"("note":{"type":"string"}},"required":["memories","total","omitted"]})"
// The values come with their JSON quotes, so R"("updated")" gives {"enum":["updated"]}; several
// would be separated by commas within the one literal.
#define TOLMERE_STATUS(values) \
  R"({"type":"object","properties":{"status":{"enum":[)" values R"(]}},"required":["status"]})"
#define TOLMERE_NAMED_STATUS(values)                                                     \
  R"({"type":"object","properties":{"name":{"type":"string"},"status":{"enum":[)" values \
  R"(]}},"required":["name","status"]})"

constexpr std::string_view kListSchema =
    TOLMERE_PAGE(R"({"type":"object","properties":{)" TOLMERE_HEADER_PROPS
                 R"(},"required":["name","description","type","mod_time"]})");
// TOLMERE_HEADER_PROPS ends without a comma, so properties added after it start with one. The
// score is declared but not required, unlike the snippet.
constexpr std::string_view kSearchSchema =
    TOLMERE_PAGE(R"({"type":"object","properties":{)" TOLMERE_HEADER_PROPS
                 R"(,"snippet":{"type":"string"},"score":{"type":"number"}},)"
                 R"("required":["name","description","type","mod_time","snippet"]})");
// The conflict members that writeConflictState adds are not declared here. They still validate,
// because a JSON Schema that does not set additionalProperties accepts properties it does not
// name.
constexpr std::string_view kReadSchema =
    R"({"type":"object","properties":{)" TOLMERE_HEADER_PROPS
    R"(,"content":{"type":"string"},"etag":{"type":"string"},"source":{"type":"string"}},)"
    R"("required":["name","description","type","content","mod_time","etag"]})";
// Null is accepted beside an array because similarMemories inserts the encoded list as it comes.
constexpr std::string_view kSimilarSchema =
    R"({"type":"object","properties":{"similar":{"type":["array","null"],"items":)" TOLMERE_SIMILAR_ITEM
    R"(}},"required":["similar"]})";
// A refused write (status "exists" or "changed") has the same shape.
constexpr std::string_view kCreateSchema =
    R"({"type":"object","properties":{"status":{"enum":["created","exists","changed"]},)"
    R"("name":{"type":"string"},"etag":{"type":"string"},"description":{"type":"string"},)"
    R"("similar":{"type":"array","items":)" TOLMERE_SIMILAR_ITEM R"(},"note":{"type":"string"}},)"
    R"("required":["status","name"]})";
// There is no "exists" status because writeOptions never sets ifAbsent for an append, and no
// "similar" list because writeTool writes one for a create only.
constexpr std::string_view kAppendSchema =
    R"({"type":"object","properties":{"status":{"enum":["created","appended","changed"]},)"
    R"("name":{"type":"string"},"etag":{"type":"string"},"description":{"type":"string"},)"
    R"("note":{"type":"string"}},"required":["status","name"]})";
constexpr std::string_view kDeleteSchema = TOLMERE_NAMED_STATUS(R"("deleted")");
constexpr std::string_view kRestoreSchema = TOLMERE_NAMED_STATUS(R"("restored")");
// Only "remaining" is optional, matching resolveConflict, which leaves it out once no copy is
// left.
constexpr std::string_view kResolveSchema =
    R"({"type":"object","properties":{"status":{"enum":["resolved"]},"name":{"type":"string"},)"
    R"("discarded":{"type":"array","items":{"type":"string"}},)"
    R"("remaining":{"type":"array","items":{"type":"string"}}},)"
    R"("required":["status","name","discarded"]})";
constexpr std::string_view kVersionsSchema =
    R"({"type":"object","properties":{"name":{"type":"string"},"versions":{"type":"array",)"
    R"("items":{"type":"object","properties":{"version":{"type":"string"},)"
    R"("size":{"type":"integer","minimum":0},"description":{"type":"string"},)"
    R"("mod_time":{"type":"string"}},"required":["version","size","description","mod_time"]}},)"
    R"("note":{"type":"string"}},"required":["name","versions"]})";
constexpr std::string_view kSoulSchema =
    R"({"type":"object","properties":{)" TOLMERE_HEADER_PROPS
    R"(,"content":{"type":"string"}},"required":["name","content"]})";
constexpr std::string_view kSoulUpdateSchema = TOLMERE_STATUS(R"("updated")");
constexpr std::string_view kJournalSchema =
    R"({"type":"object","properties":{"date":{"type":"string"},"content":{"type":"string"}},)"
    R"("required":["date","content"]})";
constexpr std::string_view kLoggedSchema = TOLMERE_STATUS(R"("logged")");

#undef TOLMERE_HEADER_PROPS
#undef TOLMERE_SIMILAR_ITEM
#undef TOLMERE_PAGE
#undef TOLMERE_STATUS
#undef TOLMERE_NAMED_STATUS

// Each entry gives name, title, description, parameters, three flags, handler and answer schema by
// position. The flags follow MCP's hints: read-only, destructive, repeatable without further
// effect. So memory_delete has false, true, true, while memory_append has false, false, false: it
// writes, loses nothing, and a repeat adds the text again. When a handler's answer changes, its
// schema has to change with it.
std::vector<McpTool> makeTools() {
  return {
      {"memory_list", "List memories",
       "List memories by name, description, type and modification time (no content), in name "
       "order; read one with memory_read.",
       withListFilters({{"limit", Type::Count, false, "Most memories to return (default 50)."}}),
       true, false, true, listMemories, kListSchema},
      {"memory_read",
       "Read a memory",
       "Read one memory in full: description, type and content.",
       {kName},
       true,
       false,
       true,
       readMemory,
       kReadSchema},
      {"memory_search", "Search memories",
       "Find memories by words (any of them, best matches first; name and description count "
       "most) and get a snippet of each; read one in full with memory_read.",
       withListFilters(
           {{"query", Type::String, true, "Words to look for."},
            {"match", Type::String, false,
             "\"words\" (default): ranked by the query's words; \"substring\": memories containing "
             "the exact text (case-insensitive), in name order."},
            {"limit", Type::Count, false, "Most memories to return (default 10)."}}),
       true, false, true, searchMemories, kSearchSchema},
      {"memory_similar",
       "Find similar memories",
       "Find up to three existing memories on the same subject as a text, scored by name, "
       "description and keywords; check before creating a memory.",
       {{"query", Type::String, true, "A name, description or short text to compare."},
        {"threshold", Type::Number, false,
         "Lowest score to report (default 0.3; scores range 0 to 1.2)."}},
       true,
       false,
       true,
       similarMemories,
       kSimilarSchema},
      {"memory_create",
       "Create a memory",
       "Save a new memory as a Markdown note. An existing memory of the same name is not replaced "
       "unless overwrite is true (or etag is the one memory_read gave); its text is then kept as "
       "a version. The result names similar existing memories you should consider updating "
       "instead.",
       {{"name", Type::String, true, "Short file-style name, e.g. project-alpha."},
        {"description", Type::String, false, "One line saying what the memory is about."},
        {"type", Type::String, false, "Kind of memory, e.g. user, project, feedback, reference."},
        {"content", Type::String, true, "The memory itself, in Markdown."},
        {"overwrite", Type::Boolean, false,
         "Replace an existing memory of this name (default false)."},
        {"etag", Type::String, false,
         "Replace the memory only if it is still the text memory_read returned with this etag."},
        kTags,
        kProject},
       false,
       true,
       true,
       createMemory,
       kCreateSchema},
      {"memory_append",
       "Add to a memory",
       "Add text to the end of a memory (a blank line between), keeping what it holds; creates "
       "the memory when it does not exist. Use this for running notes such as a daily log.",
       {{"name", Type::String, true, "The memory's name."},
        {"content", Type::String, true, "The text to add, in Markdown."},
        {"description", Type::String, false, "A new description (default: keep the current one)."},
        {"type", Type::String, false, "A new type (default: keep the current one)."},
        {"etag", Type::String, false,
         "Add only if the memory is still the text memory_read returned with this etag."},
        kTags,
        kProject},
       false,
       false,
       false,
       appendMemory,
       kAppendSchema},
      {"memory_delete",
       "Delete a memory",
       "Delete one memory by name; its last text is kept as a version (see memory_versions).",
       {kName},
       false,
       true,
       true,
       deleteMemory,
       kDeleteSchema},
      {"memory_versions",
       "List a memory's versions",
       "List the earlier versions of a memory (also of a deleted one), newest first: each "
       "version's id, size and description.",
       {kName},
       true,
       false,
       true,
       listVersions,
       kVersionsSchema},
      {"memory_restore",
       "Restore a memory's version",
       "Bring back an earlier version of a memory (also of a deleted one) as its current text; "
       "the text it replaces is kept as a version in turn.",
       {kName, {"version", Type::String, true, "The version id from memory_versions."}},
       false,
       true,
       false,
       restoreMemory,
       kRestoreSchema},
      {"memory_resolve",
       "Settle a memory's conflict copies",
       "Settle the copies a file-sync engine left beside a memory after two machines changed it "
       "at once (memory_read lists them under conflicts). merge: fold the copies into the memory "
       "(content: the merged body; without it, each copy's paragraphs the memory lacks are "
       "added); keep: one text stays as the memory (keep: its file name); discard: the copies "
       "go (copy: only that one). Every text replaced or removed is kept as a version of the "
       "memory.",
       {kName,
        {"action", Type::String, true, "\"merge\", \"keep\" or \"discard\"."},
        {"content", Type::String, false, "merge: the merged body, in Markdown."},
        {"keep", Type::String, false,
         "keep: the file name whose text stays (the memory's own or a copy's; default the "
         "memory's)."},
        {"copy", Type::String, false, "discard: the one copy to discard (default all)."}},
       false,
       true,
       false,
       resolveConflict,
       kResolveSchema},
      {"soul_read",
       "Read the persona",
       "Read the user's persona (SOUL.md): who they are and how they want AI tools to work with "
       "them; read it at the start of a session.",
       {},
       true,
       false,
       true,
       readSoul,
       kSoulSchema},
      {"soul_update",
       "Replace the persona",
       "Replace the whole body of the user's persona (SOUL.md) with new Markdown; read it first "
       "and "
       "keep what still holds.",
       {{"content", Type::String, true, "The new persona body, in Markdown."}},
       false,
       true,
       true,
       updateSoul,
       kSoulUpdateSchema},
      {"journal_read",
       "Read the journal",
       "Read one day of the activity journal: every memory read, write and note of that day.",
       {{"date", Type::String, false, "Day as YYYY-MM-DD (default today)."}},
       true,
       false,
       true,
       readJournal,
       kJournalSchema},
      {"journal_note",
       "Add a journal note",
       "Add a free-text note to today's activity journal.",
       {{"entry", Type::String, true, "The note."}},
       false,
       false,
       false,
       addNote,
       kLoggedSchema},
      {"task_log",
       "Log a finished task",
       "Record a finished task and its result in the journal; with save_as also save it as a "
       "memory of that name (replacing one).",
       {{"task", Type::String, true, "What the task was."},
        {"result", Type::String, true, "What came of it."},
        {"save_as", Type::String, false, "Memory name to save the task under (optional)."}},
       false,
       true,
       false,
       logTask,
       kLoggedSchema},
  };
}

// These are JSON Schema type names. Count and Index are both "integer" and differ in the minimum
// that writeInputSchema adds.
std::string_view typeName(Type t) {
  switch (t) {
    case Type::String:
      return "string";
    case Type::Number:
      return "number";
    case Type::Count:
    case Type::Index:
      return "integer";
    case Type::Boolean:
      return "boolean";
    case Type::Strings:
      return "array";
  }
  // Reached only by a value outside the enumerators; it gives every path a return.
  return "string";
}

bool fits(const McpParam& p, const JsonValue& v) {
  switch (p.type) {
    case Type::String:
      return v.kind == JsonValue::Kind::String;
    case Type::Number:
      return v.kind == JsonValue::Kind::Number;
    case Type::Count:
      return v.kind == JsonValue::Kind::Number && v.number >= 1 && std::trunc(v.number) == v.number;
    case Type::Boolean:
      return v.kind == JsonValue::Kind::Bool;
    case Type::Index:
      return v.kind == JsonValue::Kind::Number && v.number >= 0 && std::trunc(v.number) == v.number;
    case Type::Strings:
      // A bare string is accepted although the schema asks for an array, because McpArgs::strings
      // can split it. An empty array passes too, as all_of is true for no items; memory_create and
      // memory_append need that for tags: [].
      return v.kind == JsonValue::Kind::String ||
             (v.kind == JsonValue::Kind::Array &&
              std::all_of(v.items.begin(), v.items.end(), [](const JsonValue& item) {
                return item.kind == JsonValue::Kind::String;
              }));
  }
  return false;
}

}  // namespace

// Built on the first call, once even if several threads arrive together, and kept until the
// program ends. The pointers findMcpTool hands out rely on this vector never changing.
const std::vector<McpTool>& mcpTools() {
  static const std::vector<McpTool> tools = makeTools();
  return tools;
}

// Compares the exact name, case included. The caller must handle nullptr for an unknown tool and
// does not own the result.
const McpTool* findMcpTool(std::string_view name) {
  for (const McpTool& t : mcpTools()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Returns "" when the arguments suit the tool, else a message about the first parameter that
// fails, in the table's order. Handlers depend on it, since the McpArgs accessors read a value
// without checking its kind. Arguments the tool does not declare are ignored.
std::string checkMcpArguments(const McpTool& tool, const McpArgs& args) {
  for (const McpParam& p : tool.params) {
    const JsonValue* v = args.find(p.name);
    if (!v) {
      if (p.required) return "Missing required argument '" + std::string(p.name) + "'";
      continue;
    }
    if (!fits(p, *v)) {
      // The bound is part of the message because the type alone would mislead: a limit of 0 is an
      // integer and still refused, with "must be an integer of at least 1".
      if (p.type == Type::Count || p.type == Type::Index) {
        return "Argument '" + std::string(p.name) + "' must be an integer of at least " +
               (p.type == Type::Count ? "1" : "0");
      }
      if (p.type == Type::Strings) {
        return "Argument '" + std::string(p.name) + "' must be an array of strings";
      }
      // Only strings, numbers and booleans get here, so "a" is the right article for each name.
      return "Argument '" + std::string(p.name) + "' must be a " + std::string(typeName(p.type));
    }
  }
  return "";
}

// Written from the same parameter list that checkMcpArguments reads, so what is announced and what
// is checked come from one place. Defaults appear only in the description texts. A limit becomes
// {"type":"integer","minimum":1,"description":...}.
void writeInputSchema(JsonWriter& w, const McpTool& tool) {
  w.beginObject();
  w.member("type", "object");
  w.key("properties");
  w.beginObject();
  for (const McpParam& p : tool.params) {
    w.key(p.name);
    w.beginObject();
    w.member("type", typeName(p.type));
    if (p.type == Type::Count || p.type == Type::Index) {
      w.key("minimum");
      w.number(p.type == Type::Count ? 1 : 0);
    }
    // An array type alone would allow items of any kind, while fits() takes only strings.
    if (p.type == Type::Strings) {
      w.key("items");
      w.beginObject();
      w.member("type", "string");
      w.endObject();
    }
    w.member("description", p.description);
    w.endObject();
  }
  w.endObject();
  w.key("required");
  w.beginArray();
  // A second pass, because JSON Schema lists required names in one array beside the properties and
  // not within each of them. The array is written even when empty.
  for (const McpParam& p : tool.params) {
    if (p.required) w.string(p.name);
  }
  w.endArray();
  w.endObject();
}

// Tells a missing argument (nullptr) from an empty one, which str, strings and flag do not.
const JsonValue* McpArgs::find(std::string_view name) const { return jsonMember(object_, name); }

// A missing argument and an empty string look the same to the caller. The kind is not checked
// here, so the value counts on checkMcpArguments having run.
std::string McpArgs::str(std::string_view name) const {
  const JsonValue* v = find(name);
  return v ? v->string : "";
}

// The fallback serves a missing argument only; a given 0 is returned as 0.
double McpArgs::num(std::string_view name, double fallback) const {
  const JsonValue* v = find(name);
  return v ? v->number : fallback;
}

// Array items are kept whole and a plain string is split at commas. Both lose outer spaces and
// empty items, so " build, ,ci" gives "build" and "ci". The items are copied, so the result does
// not depend on the arguments staying alive.
std::vector<std::string> McpArgs::strings(std::string_view name) const {
  std::vector<std::string> out;
  const auto add = [&](std::string_view item) {
    item = trimSpace(item);
    if (!item.empty()) out.emplace_back(item);
  };
  const JsonValue* v = find(name);
  if (!v) return out;
  if (v->kind == JsonValue::Kind::Array) {
    for (const JsonValue& item : v->items) add(item.string);
    return out;
  }
  std::string_view text = v->string;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // Without a further comma, comma is npos and substr takes the rest of the text.
    add(text.substr(0, comma));
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing and the
    // last item would be added forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A missing flag is false, which is why the boolean parameters are worded so that false is the
// default.
bool McpArgs::flag(std::string_view name) const {
  const JsonValue* v = find(name);
  return v && v->boolean;
}

}  // namespace tolmere
