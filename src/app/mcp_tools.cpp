// The MCP tools. Each builds the Request the HTTP API would receive, calls
// the MemoryServer handler for it and turns the handler's Response into a
// tool result, so a tool behaves exactly like its endpoint.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "app/mcp.h"
#include "base/json.h"
#include "base/message.h"

namespace tolmere {

namespace {

using Type = McpParam::Type;

// Used by memory_list and memory_search when the caller gives no limit. The description of kLimit
// states the same number as text, so the two have to change together.
constexpr double kDefaultLimit = 20;

// Query-string escaping: every byte but the unreserved ones as %XX, so that
// queryParam gives the text back unchanged ('+' included).
std::string percentEncode(std::string_view s) {
  // Indexed by the high and then the low half of a byte, giving two upper-case digits: a space
  // (0x20) becomes %20 and '+' (0x2B) becomes %2B.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taking each byte as unsigned char keeps bytes above 0x7F from turning negative, which isalnum
  // does not accept and which would index kHex out of bounds. UTF-8 text is therefore escaped byte
  // by byte.
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The query goes in a field of its own, without a leading '?', and its values must already be
// percent-encoded.
Request get(std::string path, std::string query = {}) {
  return Request{"GET", std::move(path), std::move(query), ""};
}

// The query stays empty, since the POST handlers used here take their input from the JSON body.
Request post(std::string path, std::string body) {
  return Request{"POST", std::move(path), "", std::move(body)};
}

// A JSON object of string members, in the order given.
std::string stringObject(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  // The writer does the JSON quoting, so values may hold quotes, line breaks or Markdown. Empty
  // values are written too: an optional argument that was left out reaches the handler as "" and
  // not as a missing member.
  for (const auto& [k, v] : members) w.member(k, v);
  w.endObject();
  return out;
}

// Drops the one newline that a JSON reply ends with; further newlines belong to the text and stay.
// The result is a view into body, so body must outlive it.
std::string_view withoutNewline(std::string_view body) {
  if (body.ends_with('\n')) body.remove_suffix(1);
  return body;
}

// The handler's reply as a tool result: its body (JSON, or the error
// message), failed when the status is 400 or above.
McpToolResult fromResponse(const Response& r) {
  // The text is copied out of the view because the result outlives the Response.
  return {std::string(withoutNewline(r.body)), r.status >= 400};
}

// The first `limit` elements of a handler's JSON list, each written by
// `write`, with the number left out. The list handlers always answer an
// array; anything else is passed through.
template <class WriteItem>
McpToolResult limitedList(const Response& r, double limit, std::string_view hint, WriteItem write) {
  // An error keeps its own message and is marked as failed, instead of being read as a list.
  if (r.status >= 400) return fromResponse(r);
  const auto list = parseJson(r.body, false);
  if (!list || list->kind != JsonValue::Kind::Array) return fromResponse(r);
  const size_t total = list->items.size();
  // The comparison is made in double before the cast, so a huge limit such as 1e300 is never
  // converted to size_t, where it would not fit. With 45 elements and a limit of 20, shown is 20
  // and omitted 25; with a limit of 100, shown is 45 and omitted 0. The limit must not be
  // negative, which checkMcpArguments ensures by refusing values below 1.
  const size_t shown = limit >= static_cast<double>(total) ? total : static_cast<size_t>(limit);
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("memories");
  w.beginArray();
  // The elements keep the handler's order, so the cut falls at the end of its list.
  for (size_t i = 0; i < shown; ++i) write(w, list->items[i]);
  w.endArray();
  w.key("total");
  w.number(static_cast<double>(total));
  w.key("omitted");
  w.number(static_cast<double>(total - shown));
  // The note appears only when something was cut, and tells the model how to get at the rest, for
  // example "25 more not shown; raise limit, ...".
  if (shown < total) {
    w.member("note", std::to_string(total - shown) + " more not shown; " + std::string(hint));
  }
  w.endObject();
  return {out, false};
}

// A memory record without its content.
void writeMemoryHeader(JsonWriter& w, const JsonValue& m) {
  w.beginObject();
  for (const std::string_view key : {"name", "description", "type", "mod_time"}) {
    // A key the record lacks is left out, not written as null.
    if (const JsonValue* v = jsonMember(m, key)) {
      w.key(key);
      writeJsonValue(w, *v);
    }
  }
  w.endObject();
}

// The handler returns the complete list and the limit is applied afterwards, which is why total
// can report the full count.
McpToolResult listMemories(MemoryServer& s, const McpArgs& a) {
  return limitedList(s.handleListMemories(get("/memories")), a.num("limit", kDefaultLimit),
                     "raise limit, or narrow the list with memory_search", writeMemoryHeader);
}

// The name is placed in the path as given; percentEncode is used for query strings only.
McpToolResult readMemory(MemoryServer& s, const McpArgs& a) {
  return fromResponse(s.handleGetMemory(get("/memories/" + a.str("name"))));
}

// Unlike memory_list, this passes writeJsonValue as the writer, so each hit is returned with
// everything the handler put in it.
McpToolResult searchMemories(MemoryServer& s, const McpArgs& a) {
  return limitedList(s.handleSearch(get("/memories/search", "q=" + percentEncode(a.str("query")))),
                     a.num("limit", kDefaultLimit), "raise limit, or use a more specific query",
                     writeJsonValue);
}

std::string similarQuery(const McpArgs& a) {
  std::string q = "q=" + percentEncode(a.str("query"));
  // The threshold is sent only when the caller gave one; otherwise the parameter is absent and the
  // default is left to the handler.
  if (const JsonValue* t = a.find("threshold")) {
    std::string number;
    appendJsonNumber(number, t->number);
    // Escaping the number keeps a plus sign intact, should its exponent contain one.
    q += "&threshold=" + percentEncode(number);
  }
  return q;
}

// No limit is applied here; the reply is passed on as the handler wrote it.
McpToolResult similarMemories(MemoryServer& s, const McpArgs& a) {
  return fromResponse(s.handleSimilar(get("/memories/similar", similarQuery(a))));
}

// Creates the memory, then asks the similarity lookup (name and description
// as the query) which other memories resemble it, so that the model can fold
// a near-duplicate into one of them instead.
McpToolResult createMemory(MemoryServer& s, const McpArgs& a) {
  const std::string description = a.str("description");
  // The creation comes first because its reply supplies the stored file name, which the lookup
  // below needs for its query and for leaving out the new memory.
  const Response created =
      s.handleCreateMemory(post("/memories/create", stringObject({{"name", a.str("name")},
                                                                  {"description", description},
                                                                  {"type", a.str("type")},
                                                                  {"content", a.str("content")}})));
  // When nothing was saved there is nothing to compare, so the error is returned and no lookup is
  // made.
  if (created.status >= 400) return fromResponse(created);
  const auto reply = parseJson(created.body, false);
  const JsonValue* fileValue = reply ? jsonMember(*reply, "name") : nullptr;
  // The name comes from the reply and not from the argument, so the result reports what the
  // handler stored. If the reply has no name, this is empty and the later steps still work.
  const std::string file = fileValue ? fileValue->string : "";
  std::string name = file;
  // The query uses the bare name: "project-alpha.md" becomes "project-alpha", and with the
  // description "Release plan" the query is "project-alpha Release plan".
  if (name.ends_with(".md")) name.resize(name.size() - 3);

  const std::string q = description.empty() ? name : name + " " + description;
  const Response similar = s.handleSimilar(get("/memories/similar", "q=" + percentEncode(q)));
  // The status of the lookup is not turned into a tool error, since the memory is already saved by
  // now. A reply that is not a JSON array just leaves the similar list empty.
  const auto found = parseJson(similar.body, false);

  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("status", "created");
  w.member("name", file);
  w.key("similar");
  w.beginArray();
  size_t count = 0;
  if (found && found->kind == JsonValue::Kind::Array) {
    for (const JsonValue& m : found->items) {
      const JsonValue* n = jsonMember(m, "name");
      // Leaves out the memory just created, which may well match its own name and description. The
      // lookup gives names without the extension, so ".md" is added before comparing. Entries
      // without a name are dropped as well.
      if (!n || n->string + ".md" == file) continue;
      writeJsonValue(w, m);
      ++count;
    }
  }
  w.endArray();
  // Counts what was actually written, so a lookup that found only the new memory itself adds no
  // advice about merging.
  if (count > 0) {
    w.member("note",
             "Similar memories already exist. If one covers the same subject, merge this into it "
             "(memory_read, then memory_create with its name) and memory_delete the duplicate.");
  }
  w.endObject();
  return {out, false};
}

// Builds the Request directly because the two helpers above cover GET and POST only.
McpToolResult deleteMemory(MemoryServer& s, const McpArgs& a) {
  return fromResponse(
      s.handleDeleteMemory(Request{"DELETE", "/memories/" + a.str("name"), "", ""}));
}

// Takes the arguments only to match the signature that the tool table expects, and ignores them.
McpToolResult readSoul(MemoryServer& s, const McpArgs&) {
  return fromResponse(s.handleGetSoul(get("/soul")));
}

// The content argument replaces the persona body as a whole; nothing is merged here.
McpToolResult updateSoul(MemoryServer& s, const McpArgs& a) {
  return fromResponse(
      s.handleUpdateSoul(post("/soul", stringObject({{"content", a.str("content")}}))));
}

// A missing date and an empty one are treated alike: the query is left empty, and the handler then
// picks the day.
McpToolResult readJournal(MemoryServer& s, const McpArgs& a) {
  const std::string date = a.str("date");
  return fromResponse(
      s.handleGetJournal(get("/journal", date.empty() ? "" : "date=" + percentEncode(date))));
}

McpToolResult addNote(MemoryServer& s, const McpArgs& a) {
  return fromResponse(
      s.handleAppendJournal(post("/journal", stringObject({{"entry", a.str("entry")}}))));
}

// All three members are sent each time, so without save_as the handler sees an empty string there.
McpToolResult logTask(MemoryServer& s, const McpArgs& a) {
  return fromResponse(s.handleAutoLog(post(
      "/memories/autolog",
      stringObject(
          {{"task", a.str("task")}, {"result", a.str("result")}, {"save_as", a.str("save_as")}}))));
}

// Shared by memory_list and memory_search. Type::Count makes the schema announce a minimum of 1
// and makes fits refuse 0, negative numbers and fractions.
const McpParam kLimit{"limit", Type::Count, false, "Most results to return (default 20)."};
// Shared by memory_read and memory_delete.
const McpParam kName{"name", Type::String, true,
                     "The memory's name (file name with or without .md)."};

// The entries are filled by position, so the three booleans are easy to swap unnoticed. The first
// is true for the six tools that read, the second for the four that can replace or delete stored
// text, and the third is false only for journal_note and task_log, which add an entry on each
// call. The parameter names must match the ones the tool functions pass to str, num and find.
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

// Gives the JSON Schema name of a type, which is also used in error messages. Count is announced
// as "integer"; its lower bound is written separately by writeInputSchema.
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
      // JSON has a single number type, so wholeness is tested by value: 3 and 3.0 pass, while 2.5,
      // 0 and -1 do not.
      return v.kind == JsonValue::Kind::Number && v.number >= 1 && std::trunc(v.number) == v.number;
  }
  return false;
}

}  // namespace

const std::vector<McpTool>& mcpTools() {
  // Built on the first call and unchanged afterwards. Initialisation of a local static is
  // thread-safe, and the pointers findMcpTool returns stay valid because the vector never grows.
  static const std::vector<McpTool> tools = makeTools();
  return tools;
}

// Compares names exactly, case included. The result points into the shared table, so the caller
// must not free it; nullptr means there is no such tool.
const McpTool* findMcpTool(std::string_view name) {
  for (const McpTool& t : mcpTools()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Returns an empty string when the arguments are acceptable, otherwise a message about the first
// problem in the order the parameters are declared. It has to run before the tool, because str and
// num read a value without looking at its kind. Arguments the tool does not declare are ignored.
std::string checkMcpArguments(const McpTool& tool, const McpArgs& args) {
  for (const McpParam& p : tool.params) {
    const JsonValue* v = args.find(p.name);
    if (!v) {
      if (p.required) return "Missing required argument '" + std::string(p.name) + "'";
      continue;
    }
    // Optional arguments are checked too once they are present, so an explicit null is refused and
    // not treated as absent.
    if (!fits(p, *v)) {
      return "Argument '" + std::string(p.name) + "' must be " +
             (p.type == Type::Count ? std::string("an integer of at least 1")
                                    : "a " + std::string(typeName(p.type)));
    }
  }
  return "";
}

// Writes the tool's parameters as a JSON Schema object, from the same table that checkMcpArguments
// uses, so what is announced and what is enforced stay in step.
void writeInputSchema(JsonWriter& w, const McpTool& tool) {
  w.beginObject();
  w.member("type", "object");
  w.key("properties");
  w.beginObject();
  for (const McpParam& p : tool.params) {
    w.key(p.name);
    w.beginObject();
    w.member("type", typeName(p.type));
    // Mirrors the lower bound in fits; changing one means changing the other.
    if (p.type == Type::Count) {
      w.key("minimum");
      w.number(1);
    }
    w.member("description", p.description);
    w.endObject();
  }
  w.endObject();
  // Needs a second pass because the schema lists required names in an array beside the properties.
  // For a tool without required parameters the array is written empty.
  w.key("required");
  w.beginArray();
  for (const McpParam& p : tool.params) {
    if (p.required) w.string(p.name);
  }
  w.endArray();
  w.endObject();
}

// The pointer leads into the arguments object and is nullptr when the member is absent.
const JsonValue* McpArgs::find(std::string_view name) const { return jsonMember(object_, name); }

// An absent argument and an empty string look the same to the caller; use find where the
// difference matters, as similarQuery does for its threshold.
std::string McpArgs::str(std::string_view name) const {
  const JsonValue* v = find(name);
  return v ? v->string : "";
}

// The fallback applies only when the argument is absent.
double McpArgs::num(std::string_view name, double fallback) const {
  const JsonValue* v = find(name);
  return v ? v->number : fallback;
}

// Gives the bare persona text, where readSoul returns the handler's whole JSON reply. A failed
// status, an unreadable body and a missing content member all give nullopt, while an empty persona
// gives an empty string.
std::optional<std::string> readSoulResource(MemoryServer& server) {
  const Response r = server.handleGetSoul(get("/soul"));
  if (r.status >= 400) return std::nullopt;
  const auto soul = parseJson(r.body, false);
  const JsonValue* content = soul ? jsonMember(*soul, "content") : nullptr;
  if (!content) return std::nullopt;
  return content->string;
}

}  // namespace tolmere
