// HTTP handlers of export and import: GET /export, POST /import.
#include <optional>
#include <string>
#include <string_view>

#include "api/handlers.h"
#include "api/reply.h"
#include "base/clock.h"
#include "base/json.h"
#include "service/server.h"

namespace tolmere {

namespace {

// The transport sends a reply whole, so the archive is built in memory;
// beyond this it is refused instead of exhausting memory.
constexpr size_t kMaxExportBytes = size_t{512} << 20;

// A flag parameter: absent or "0" is false, "1" or "true" (or present
// without a value) true; nullopt for anything else.
std::optional<bool> flagParam(std::string_view rawQuery, std::string_view key) {
  const std::optional<std::string> v = findQueryParam(rawQuery, key);
  if (!v || *v == "0" || *v == "false") return false;
  if (v->empty() || *v == "1" || *v == "true") return true;
  return std::nullopt;
}

Response badParameter(std::string_view key) {
  return errorReply("Invalid parameter '" + std::string(key) + "'", 400);
}

std::string_view formatName(ImportFormat f) {
  switch (f) {
    case ImportFormat::kExport:
      return "export";
    case ImportFormat::kEntityGraph:
      return "jsonl";
    case ImportFormat::kVault:
      return "vault";
    case ImportFormat::kDetect:
      break;
  }
  return "";
}

void writeEntries(JsonWriter& w, std::string_view key, const std::vector<ImportEntry>& entries) {
  w.key(key);
  w.beginArray();
  for (const ImportEntry& e : entries) {
    w.beginObject();
    w.member("source", e.source);
    if (!e.name.empty()) w.member("name", e.name);
    if (!e.reason.empty()) w.member("reason", e.reason);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

// ?history=1 adds the kept versions, ?journal=1 the journal.
Response handleExport(MemoryServer& s, const Request& r) {
  if (r.method != "GET") return failureReply(kMethodNotAllowed);
  ExportOptions options;
  const std::optional<bool> history = flagParam(r.rawQuery, "history");
  if (!history) return badParameter("history");
  const std::optional<bool> journal = flagParam(r.rawQuery, "journal");
  if (!journal) return badParameter("journal");
  options.history = *history;
  options.journal = *journal;
  std::string archive;
  const std::error_code ec = s.exportArchive(options, [&](std::string_view piece) {
    if (piece.size() > kMaxExportBytes - archive.size()) return false;
    archive.append(piece);
    return true;
  });
  if (ec) return failureReply(exportFailure(ec));
  Response reply;
  reply.headers = {{"Content-Type", "application/x-tar"},
                   {"Content-Disposition",
                    "attachment; filename=\"tolmere-export-" + formatDate(now()) + ".tar\""}};
  reply.body = std::move(archive);
  return reply;
}

// The body is the input; ?format=export|jsonl|vault names its kind (else
// it is told from the bytes), ?on_conflict=rename|skip|replace,
// ?dry_run=1.
Response handleImport(MemoryServer& s, const Request& r) {
  if (r.method != "POST") return failureReply(kMethodNotAllowed);
  ImportOptions options;
  if (const auto format = findQueryParam(r.rawQuery, "format")) {
    if (*format == "export") {
      options.format = ImportFormat::kExport;
    } else if (*format == "jsonl") {
      options.format = ImportFormat::kEntityGraph;
    } else if (*format == "vault") {
      options.format = ImportFormat::kVault;
    } else {
      return badParameter("format");
    }
  }
  if (const auto conflict = findQueryParam(r.rawQuery, "on_conflict")) {
    if (*conflict == "skip") {
      options.onConflict = ImportConflict::kSkip;
    } else if (*conflict == "replace") {
      options.onConflict = ImportConflict::kReplace;
    } else if (*conflict != "rename") {
      return badParameter("on_conflict");
    }
  }
  const std::optional<bool> dryRun = flagParam(r.rawQuery, "dry_run");
  if (!dryRun) return badParameter("dry_run");
  options.dryRun = *dryRun;
  const Result<ImportReport> report = s.importMemories(r.body, options);
  if (!report) return failureReply(importFailure(report.error()));
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.member("format", formatName(report->format));
  w.key("dry_run");
  w.boolean(options.dryRun);
  writeEntries(w, "created", report->created);
  writeEntries(w, "unchanged", report->unchanged);
  writeEntries(w, "renamed", report->renamed);
  writeEntries(w, "replaced", report->replaced);
  writeEntries(w, "skipped", report->skipped);
  w.endObject();
  return jsonReply(std::move(out));
}

}  // namespace tolmere
