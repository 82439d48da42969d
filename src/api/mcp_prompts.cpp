// MCP prompts: "persona" (the text of SOUL.md, for clients that put it at
// the start of a conversation) and "recall" (the memories most relevant to
// a topic, for the model to read before it starts).
#include <algorithm>
#include <string>
#include <string_view>

#include "api/mcp.h"
#include "base/json.h"

namespace tolmere {

namespace {

using Kind = JsonValue::Kind;

// recall: at most this many memories, and this many bytes of their
// contents in all (each content cut to what is left).
constexpr size_t kRecallMemories = 5;
// The budget covers memory contents alone; headings, names, descriptions and the "..." of a cut
// come on top, so the finished text can be longer than 8192 bytes.
constexpr size_t kRecallContentBytes = 8 * 1024;

// A prompt result of one user message holding text.
std::string promptResult(std::string_view description, std::string_view text) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("description", description);
  w.key("messages");
  w.beginArray();
  w.beginObject();
  w.member("role", "user");
  // A prompt message takes its content as a single object, not as an array of items, so no array
  // is opened here.
  w.key("content");
  w.beginObject();
  w.member("type", "text");
  w.member("text", text);
  w.endObject();
  w.endObject();
  w.endArray();
  w.endObject();
  return out;
}

// At most max bytes of s, whole UTF-8 characters, "..." marking a cut.
std::string cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80) --max;
  // The loop has moved max back off any continuation byte, so no character is split: "aé" is 3
  // bytes, and with max 2 it steps back to 1 and gives "a...". The dots are added beyond max.
  return std::string(s.substr(0, max)) + "...";
}

McpOutcome persona(MemoryServer& server, const JsonValue&, const McpContext&) {
  const auto text = readSoulResource(server);
  if (!text) return mcpError(kMcpInternalError, "Failed to read soul");
  return mcpResult(promptResult("The user's persona (SOUL.md)", *text));
}

McpOutcome recall(MemoryServer& server, const JsonValue& arguments, const McpContext& context) {
  const JsonValue* topic = jsonMember(arguments, "topic");
  // A topic that is absent, null, empty or not a string gets the same error, so the search below
  // always has text to look for.
  if (!topic || topic->kind != Kind::String || topic->string.empty()) {
    return mcpError(kMcpInvalidParams, "Missing required argument 'topic'");
  }
  ListWindow window;
  window.limit = kRecallMemories;
  const Result<MemoryPage> page = server.searchMemoryPageAttached(topic->string, SearchMode::words,
                                                                  window, nullptr, context.scope());
  if (!page) return mcpError(kMcpInternalError, "Failed to search memories");

  std::string text;
  // Finding nothing is a normal result whose message says so; only a failed search is an error.
  if (page->hits.empty()) {
    text = "No saved memories match \"" + topic->string + "\".";
  } else {
    text = "Saved memories most relevant to \"" + topic->string + "\" (" +
           std::to_string(page->hits.size()) + " of " + std::to_string(page->total) +
           " matching), most relevant first:\n";
    // What is left for contents, spent in rank order so that the best matches are the last to be
    // shortened.
    size_t budget = kRecallContentBytes;
    for (const MemoryHit& h : page->hits) {
      const Memory& m = h.memory->memory;
      text += "\n## " + m.name + "\n";
      if (!m.description.empty()) text += m.description + "\n";
      text += "\n" + cut(m.content, budget) + "\n";
      // Taking off at most what is left keeps the unsigned budget from wrapping. With contents of
      // 5000, 4000 and 100 bytes, the first is whole and leaves 3192, the second is cut to that
      // and leaves 0, and the third shows its name and description with just "..." for content.
      budget -= std::min(budget, m.content.size());
    }
  }
  return mcpResult(promptResult("Memories about " + topic->string, text));
}

// Both listing and lookup run from this table, so a new prompt needs one row and a function of
// this signature. The row only advertises its argument; the function has to check it. The "up to
// 5" in recall's description is plain text and must be kept in step with kRecallMemories.
constexpr struct {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view argument;  // the one required argument, or ""
  std::string_view argumentDescription;
  McpOutcome (*get)(MemoryServer&, const JsonValue& arguments, const McpContext&);
} kPrompts[] = {
    {"persona", "Persona",
     "Who the user is and how they want AI tools to work with them (SOUL.md); put it at the start "
     "of a conversation.",
     "", "", persona},
    {"recall", "Recall memories",
     "The user's saved memories most relevant to a topic (up to 5, best first), to read before "
     "working on it.",
     "topic", "What the conversation is about, in a few words.", recall},
};

}  // namespace

// All prompts go out in one reply without a nextCursor, so the params are not read.
McpOutcome listMcpPrompts(MemoryServer&, const JsonValue&, const McpContext&) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("prompts");
  w.beginArray();
  for (const auto& p : kPrompts) {
    w.beginObject();
    w.member("name", p.name);
    w.member("title", p.title);
    w.member("description", p.description);
    w.key("arguments");
    w.beginArray();
    // A prompt without an argument still gets an "arguments" member, as an empty array.
    if (!p.argument.empty()) {
      w.beginObject();
      w.member("name", p.argument);
      w.member("description", p.argumentDescription);
      w.key("required");
      w.boolean(true);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return mcpResult(std::move(out));
}

McpOutcome getMcpPrompt(MemoryServer& server, const JsonValue& params, const McpContext& context) {
  const JsonValue* name = jsonMember(params, "name");
  if (!name || name->kind != Kind::String)
    return mcpError(kMcpInvalidParams, "Prompt name required");
  // Stands in for absent arguments. Its kind is set to Object so that it passes the check below,
  // and having no members it makes recall report the missing topic. Being static, it stays valid
  // for the pointer taken to it.
  static const JsonValue kNoArguments = [] {
    JsonValue v;
    v.kind = Kind::Object;
    return v;
  }();
  const JsonValue* arguments = jsonMember(params, "arguments");
  if (!arguments) arguments = &kNoArguments;
  if (arguments->kind != Kind::Object) {
    return mcpError(kMcpInvalidParams, "Prompt arguments must be an object");
  }
  // Names match exactly, case included. Arguments were checked first, so a malformed arguments
  // value is reported even when the name is unknown too.
  for (const auto& p : kPrompts) {
    if (p.name == name->string) return p.get(server, *arguments, context);
  }
  return mcpError(kMcpInvalidParams, "Unknown prompt: " + name->string);
}

}  // namespace tolmere
