// The HTTP handlers: a request in, the whole reply out. Each decodes the
// request, calls the service's typed operations and encodes their result;
// the route table (routes.cpp) picks one by path.
#pragma once

#include <optional>

#include "base/message.h"
#include "service/server.h"

namespace tolmere {

// GET /health, and the handlers that pick one of two by method
// (routes.cpp).
Response handleHealth(MemoryServer& s, const Request& r);
Response routeMemoryItem(MemoryServer& s, const Request& r);
Response routeSoul(MemoryServer& s, const Request& r);
Response routeJournal(MemoryServer& s, const Request& r);

// The memories (http_memories.cpp).
Response handleListMemories(MemoryServer& s, const Request& r);
Response handleGetMemory(MemoryServer& s, const Request& r);
// handleGetMemory's reply when it can be given without blocking (a plain
// GET of a memory the kept view holds current: readKeptMemory); nullopt
// when handleGetMemory must answer.
std::optional<Response> handleGetKeptMemory(MemoryServer& s, const Request& r);
// handleListMemories' reply when it can be given without blocking (a small
// window: listKeptWindow); nullopt when handleListMemories must answer.
std::optional<Response> handleListKeptWindow(MemoryServer& s, const Request& r);
Response handleSearch(MemoryServer& s, const Request& r);
Response handleCreateMemory(MemoryServer& s, const Request& r);
Response handleDeleteMemory(MemoryServer& s, const Request& r);

// The persona file and the journal (http_soul_journal.cpp).
Response handleGetSoul(MemoryServer& s, const Request& r);
Response handleUpdateSoul(MemoryServer& s, const Request& r);
Response handleGetJournal(MemoryServer& s, const Request& r);
Response handleAppendJournal(MemoryServer& s, const Request& r);
// handleAppendJournal's reply when it can be given without blocking (a
// body of at most 64 KiB: the note is queued and the reply goes out once it
// is written); nullopt when handleAppendJournal must answer.
std::optional<Response> handleQueueJournalNote(MemoryServer& s, const Request& r);
Response handleAutoLog(MemoryServer& s, const Request& r);

// The index, rebuild and similar memories (http_index.cpp).
Response handleIndex(MemoryServer& s, const Request& r);
Response handleRebuildIndex(MemoryServer& s, const Request& r);
Response handleSimilar(MemoryServer& s, const Request& r);

// Export and import (http_port.cpp).
Response handleExport(MemoryServer& s, const Request& r);
Response handleImport(MemoryServer& s, const Request& r);

// GET /conflicts: every memory with conflict copies; POST /conflicts:
// resolveConflict (http_conflicts.cpp).
Response routeConflicts(MemoryServer& s, const Request& r);

// MCP: JSON-RPC over POST /mcp (mcp.cpp).
Response handleMcp(MemoryServer& s, const Request& r);

// The browser page and its files: GET /ui, /ui/* (http_ui.cpp).
Response handleUi(MemoryServer& s, const Request& r);
// POST /render: {"content"} rendered as "html", for the page's preview of
// unsaved text (http_ui.cpp).
Response handleRender(MemoryServer& s, const Request& r);

}  // namespace tolmere
