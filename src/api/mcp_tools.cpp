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
#include <vector>

#include "api/failures.h"
#include "api/mcp.h"
#include "base/json.h"
#include "index/similarity.h"
#include "memory/soul.h"

namespace tolmere {

namespace {

using Type = McpParam::Type;

constexpr double kDefaultLimit = 20;

McpToolResult failed(const Failure& f) { return {std::string(f.message), true}; }

McpToolResult stringMap(const std::map<std::string, std::string>& m) {
  return {encodeStringMap(m), false};
}

McpToolResult memoryResult(const Memory& m) {
  std::string out;
  JsonWriter w(out);
  writeMemoryJson(w, m);
  return {std::move(out), false};
}

// A memory record without its content.
void writeMemoryHeader(JsonWriter& w, const Memory& m) {
  w.beginObject();
  w.member("name", m.name);
  w.member("description", m.description);
  w.member("type", m.type);
  w.member("mod_time", m.modTime);
  w.endObject();
}

// The first `limit` memories a list operation visits, each written by
// `write`, with the total and the number left out.
template <class Op>
McpToolResult limitedList(Op op, double limit, std::string_view hint,
                          void (*write)(JsonWriter&, const Memory&),
                          Failure (*failure)(const std::error_code&)) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("memories");
  w.beginArray();
  size_t total = 0;
  const std::error_code ec = op([&](const Memory& m) {
    if (static_cast<double>(total++) < limit) write(w, m);
  });
  if (ec) return failed(failure(ec));
  w.endArray();
  const size_t shown = limit >= static_cast<double>(total) ? total : static_cast<size_t>(limit);
  w.key("total");
  w.number(static_cast<double>(total));
  w.key("omitted");
  w.number(static_cast<double>(total - shown));
  if (shown < total) {
    w.member("note", std::to_string(total - shown) + " more not shown; " + std::string(hint));
  }
  w.endObject();
  return {std::move(out), false};
}

McpToolResult listMemories(MemoryServer& s, const McpArgs& a) {
  return limitedList(
      [&](const MemoryVisitor& v) { return s.listMemories(v); }, a.num("limit", kDefaultLimit),
      "raise limit, or narrow the list with memory_search", writeMemoryHeader, listFailure);
}

McpToolResult readMemory(MemoryServer& s, const McpArgs& a) {
  const Result<Memory> m = s.readMemory(a.str("name"));
  if (!m) return failed(readMemoryFailure(m.error()));
  return memoryResult(*m);
}

McpToolResult searchMemories(MemoryServer& s, const McpArgs& a) {
  const std::string query = a.str("query");
  return limitedList([&](const MemoryVisitor& v) { return s.searchMemories(query, v); },
                     a.num("limit", kDefaultLimit), "raise limit, or use a more specific query",
                     writeMemoryJson, searchFailure);
}

McpToolResult similarMemories(MemoryServer& s, const McpArgs& a) {
  const auto found = s.similarMemories(a.str("query"), a.num("threshold", kDefaultThreshold));
  if (!found) return failed(similarFailure(found.error()));
  return {encodeSimilarList(*found), false};
}

// Creates the memory, then asks the similarity lookup (name and description
// as the query) which other memories resemble it, so that the model can fold
// a near-duplicate into one of them instead. Memories whose description the
// new one only adds words to are named too: the lookup's formula alone
// scores them low when several words are added.
McpToolResult createMemory(MemoryServer& s, const McpArgs& a) {
  Memory m;
  m.name = a.str("name");
  m.description = a.str("description");
  m.type = a.str("type");
  m.content = a.str("content");
  const Result<std::string> file = s.createMemory(m);
  if (!file) return failed(writeMemoryFailure(file.error()));
  std::string name = *file;
  if (name.ends_with(".md")) name.resize(name.size() - 3);

  const std::string q = m.description.empty() ? name : name + " " + m.description;
  // The new memory itself is left out, so that it takes none of the places.
  const auto found = s.similarMemories(q, kDefaultThreshold, *file);
  std::vector<SimilarMemory> similar;
  if (found && *found) similar = std::move(**found);
  for (SimilarMemory& other : s.findDescribedWithin(m.description, q)) {
    const bool listed = std::any_of(similar.begin(), similar.end(),
                                    [&](const SimilarMemory& x) { return x.name == other.name; });
    if (!listed) similar.push_back(std::move(other));
  }

  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("status", "created");
  w.member("name", *file);
  w.key("similar");
  w.beginArray();
  size_t count = 0;
  for (const SimilarMemory& other : similar) {
    if (other.name + ".md" == *file) continue;
    writeSimilarJson(w, other);
    ++count;
  }
  w.endArray();
  if (count > 0) {
    w.member("note",
             "Similar memories already exist. If one covers the same subject, merge this into it "
             "(memory_read, then memory_create with its name) and memory_delete the duplicate.");
  }
  w.endObject();
  return {std::move(out), false};
}

McpToolResult deleteMemory(MemoryServer& s, const McpArgs& a) {
  const Result<std::string> file = s.deleteMemory(a.str("name"));
  if (!file) return failed(deleteMemoryFailure(file.error()));
  return stringMap({{"name", *file}, {"status", "deleted"}});
}

McpToolResult readSoul(MemoryServer& s, const McpArgs&) {
  const Result<Memory> m = s.readSoul();
  if (m) return memoryResult(*m);
  if (isNotFound(m.error())) {
    return stringMap({{"name", "SOUL"}, {"content", std::string(kSoulDefaultContent)}});
  }
  return failed(readSoulFailure(m.error()));
}

McpToolResult updateSoul(MemoryServer& s, const McpArgs& a) {
  if (const std::error_code ec = s.updateSoul(a.str("content"))) {
    return failed(writeSoulFailure(ec));
  }
  return stringMap({{"status", "updated"}});
}

McpToolResult readJournal(MemoryServer& s, const McpArgs& a) {
  Result<JournalDay> day = s.readJournal(a.str("date"));
  if (!day) return failed(readJournalFailure(day.error()));
  return stringMap({{"date", std::move(day->date)}, {"content", std::move(day->content)}});
}

McpToolResult addNote(MemoryServer& s, const McpArgs& a) {
  s.addJournalNote(a.str("entry"));
  return stringMap({{"status", "logged"}});
}

McpToolResult logTask(MemoryServer& s, const McpArgs& a) {
  s.logTask(a.str("task"), a.str("result"), a.str("save_as"));
  return stringMap({{"status", "logged"}});
}

const McpParam kLimit{"limit", Type::Count, false, "Most results to return (default 20)."};
const McpParam kName{"name", Type::String, true,
                     "The memory's name (file name with or without .md)."};

std::vector<McpTool> makeTools() {
  return {
      {"memory_list",
       "List memories",
       "List all memories by name, description, type and modification time (no content); read one "
       "with memory_read.",
       {kLimit},
       true,
       false,
       true,
       listMemories},
      {"memory_read",
       "Read a memory",
       "Read one memory in full: description, type and content.",
       {kName},
       true,
       false,
       true,
       readMemory},
      {"memory_search",
       "Search memories",
       "Find memories whose name, description or content contains the text (case-insensitive); "
       "returns them in full.",
       {{"query", Type::String, true, "Text to look for."}, kLimit},
       true,
       false,
       true,
       searchMemories},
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
       similarMemories},
      {"memory_create",
       "Create or replace a memory",
       "Save a memory as a Markdown note (replacing one of the same name); the result names "
       "similar "
       "existing memories you should consider updating instead.",
       {{"name", Type::String, true, "Short file-style name, e.g. project-alpha."},
        {"description", Type::String, false, "One line saying what the memory is about."},
        {"type", Type::String, false, "Kind of memory, e.g. user, project, feedback, reference."},
        {"content", Type::String, true, "The memory itself, in Markdown."}},
       false,
       true,
       true,
       createMemory},
      {"memory_delete",
       "Delete a memory",
       "Delete one memory by name; this cannot be undone.",
       {kName},
       false,
       true,
       true,
       deleteMemory},
      {"soul_read",
       "Read the persona",
       "Read the user's persona (SOUL.md): who they are and how they want AI tools to work with "
       "them; read it at the start of a session.",
       {},
       true,
       false,
       true,
       readSoul},
      {"soul_update",
       "Replace the persona",
       "Replace the whole body of the user's persona (SOUL.md) with new Markdown; read it first "
       "and "
       "keep what still holds.",
       {{"content", Type::String, true, "The new persona body, in Markdown."}},
       false,
       true,
       true,
       updateSoul},
      {"journal_read",
       "Read the journal",
       "Read one day of the activity journal: every memory read, write and note of that day.",
       {{"date", Type::String, false, "Day as YYYY-MM-DD (default today)."}},
       true,
       false,
       true,
       readJournal},
      {"journal_note",
       "Add a journal note",
       "Add a free-text note to today's activity journal.",
       {{"entry", Type::String, true, "The note."}},
       false,
       false,
       false,
       addNote},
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
       logTask},
  };
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::String:
      return "string";
    case Type::Number:
      return "number";
    case Type::Count:
      return "integer";
  }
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
  }
  return false;
}

}  // namespace

const std::vector<McpTool>& mcpTools() {
  static const std::vector<McpTool> tools = makeTools();
  return tools;
}

const McpTool* findMcpTool(std::string_view name) {
  for (const McpTool& t : mcpTools()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::string checkMcpArguments(const McpTool& tool, const McpArgs& args) {
  for (const McpParam& p : tool.params) {
    const JsonValue* v = args.find(p.name);
    if (!v) {
      if (p.required) return "Missing required argument '" + std::string(p.name) + "'";
      continue;
    }
    if (!fits(p, *v)) {
      return "Argument '" + std::string(p.name) + "' must be " +
             (p.type == Type::Count ? std::string("an integer of at least 1")
                                    : "a " + std::string(typeName(p.type)));
    }
  }
  return "";
}

void writeInputSchema(JsonWriter& w, const McpTool& tool) {
  w.beginObject();
  w.member("type", "object");
  w.key("properties");
  w.beginObject();
  for (const McpParam& p : tool.params) {
    w.key(p.name);
    w.beginObject();
    w.member("type", typeName(p.type));
    if (p.type == Type::Count) {
      w.key("minimum");
      w.number(1);
    }
    w.member("description", p.description);
    w.endObject();
  }
  w.endObject();
  w.key("required");
  w.beginArray();
  for (const McpParam& p : tool.params) {
    if (p.required) w.string(p.name);
  }
  w.endArray();
  w.endObject();
}

const JsonValue* McpArgs::find(std::string_view name) const { return jsonMember(object_, name); }

std::string McpArgs::str(std::string_view name) const {
  const JsonValue* v = find(name);
  return v ? v->string : "";
}

double McpArgs::num(std::string_view name, double fallback) const {
  const JsonValue* v = find(name);
  return v ? v->number : fallback;
}

std::optional<std::string> readSoulResource(MemoryServer& server) {
  const Result<Memory> m = server.readSoul();
  if (m) return m->content;
  if (isNotFound(m.error())) return std::string(kSoulDefaultContent);
  return std::nullopt;
}

}  // namespace tolmere
