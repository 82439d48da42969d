// Export and import: the memory directory out as a tar archive, and
// memories in from an archive, an entity graph or a vault.
#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/tar.h"
#include "service/server.h"

namespace tolmere {

namespace {

// Gives up after this many "<name>-N" tries for one memory.
constexpr int kMaxRenames = 1000;

// Tests for tar first, then for JSON. Returning kDetect means that neither was recognised, which
// importMemories turns into an unknownImport error.
ImportFormat detectFormat(std::string_view input) {
  if (looksLikeTar(input)) {
    // One member with the persona's file name makes the archive an export; a tar without one is
    // read as a vault. An error from readTar is ignored here, so the members it delivered decide.
    bool soul = false;
    (void)readTar(input, [&](const TarMember& m) { soul = soul || m.path == kSoulFileName; });
    return soul ? ImportFormat::kExport : ImportFormat::kVault;
  }
  const size_t first = input.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && input.substr(first).starts_with('{')) {
    return ImportFormat::kEntityGraph;
  }
  // A UTF-8 byte order mark is not among the blanks skipped above, so it needs its own test, and
  // the brace must follow it directly.
  if (input.starts_with("\xEF\xBB\xBF{")) return ImportFormat::kEntityGraph;
  return ImportFormat::kDetect;
}

// The default case serves kEntityGraph; importMemories returns before this call if the format is
// still kDetect.
ImportBatch readBatch(ImportFormat format, std::string_view input) {
  switch (format) {
    case ImportFormat::kExport:
      return readExportArchive(input);
    case ImportFormat::kVault:
      return readVaultArchive(input);
    default:
      return readEntityGraph(input);
  }
}

// Expects a name ending in ".md" and does not check it: "notes.md" has 8 characters, of which the
// first 5 stay.
std::string stripMd(std::string_view file) { return std::string(file.substr(0, file.size() - 3)); }

}  // namespace

// Sends the persona first, then the memories, then history and journal if asked for. If the memory
// directory cannot be listed, it returns before the sink has received anything.
std::error_code MemoryServer::exportArchive(const ExportOptions& options,
                                            const std::function<bool(std::string_view)>& sink) {
  const Result<std::vector<std::string>> files = listMarkdownFiles(memoryDir);
  if (!files) return files.error();
  // Stays true once the sink has returned false: the sink is not called again, and add() stops
  // reading further files.
  bool refused = false;
  TarWriter tar([&](std::string_view piece) { refused = refused || !sink(piece); });
  size_t memories = 0;
  // One file of the directory under its relative path; unreadable ones (a
  // directory named "*.md", a file removed meanwhile) are left out.
  auto add = [&](const std::string& rel) {
    if (refused) return false;
    FileStamp stamp;
    const Result<std::string> bytes = readFile(joinPath(memoryDir, rel), &stamp);
    if (!bytes) {
      // The two expected cases are passed over silently. Other read errors are logged, and the
      // export goes on without that file.
      if (bytes.error() != std::errc::is_a_directory && !isNotFound(bytes.error())) {
        logLine("Failed to export " + joinPath(memoryDir, rel) + ": " + bytes.error().message());
      }
      return false;
    }
    tar.addFile(rel, *bytes, stamp.mtimeSec);
    return true;
  };
  (void)add(std::string(kSoulFileName));
  for (const std::string& file : *files) {
    // The persona was added above, so it is skipped here to avoid a second member, and it is not
    // part of the count.
    if (file != kSoulFileName && add(file)) ++memories;
  }
  if (options.history) {
    // Each name listed here is used as a folder holding the versions of one file. A listing that
    // fails counts as empty, so missing history does not fail the export.
    const Result<std::vector<std::string>> kept = listMarkdownFiles(historyDir);
    for (const std::string& file : kept ? *kept : std::vector<std::string>{}) {
      const std::string folder = joinPath(kHistoryDirName, file);
      const Result<std::vector<std::string>> versions =
          listMarkdownFiles(joinPath(memoryDir, folder));
      for (const std::string& v : versions ? *versions : std::vector<std::string>{}) {
        (void)add(joinPath(folder, v));
      }
    }
  }
  if (options.journal) {
    const Result<std::vector<std::string>> days = listMarkdownFiles(journalDir);
    for (const std::string& day : days ? *days : std::vector<std::string>{}) {
      (void)add(joinPath("journal", day));
    }
    (void)add("journal/journal.log");
  }
  // finish() may still hand bytes to the sink, so `refused` is tested again after it. The journal
  // entry is written only on success and after the journal files were read, so it is not in this
  // archive.
  if (!refused) tar.finish();
  if (refused) return make_error_code(ServiceErrc::exportTooLarge);
  logJournal("export", "memories", "Exported " + std::to_string(memories) + " memories");
  return {};
}

// What the import does with one memory, decided before anything is written.
struct ImportStep {
  enum Kind { kCreate, kRename, kReplace, kUnchanged, kSkip };
  // Points into the ImportBatch held by importMemories, which must outlive the steps and must not
  // change its list of memories.
  const ImportCandidate* candidate = nullptr;
  Kind kind = kSkip;
  std::string file;
  // For kRename, why the plain name could not be used; for kSkip, why nothing is written.
  std::string reason;
  std::string replaces;  // kReplace: the bytes it replaces
};

namespace {

// Files written in one go: prepared, flushed together, then committed.
constexpr size_t kImportBatch = 256;

std::string reportedName(const ImportStep& step) {
  return step.candidate->persona ? "SOUL" : stripMd(step.file);
}

// Also called by the write methods, to turn a planned write that failed into a skip, so that the
// report tells what really happened.
void skipStep(ImportStep& step, std::string reason) {
  step.kind = ImportStep::kSkip;
  step.reason = std::move(reason);
}

}  // namespace

// Works in three passes: plan every memory, write the plans, then sort them into the report. A dry
// run leaves out only the writing, so its report shows the plan.
Result<ImportReport> MemoryServer::importMemories(std::string_view input,
                                                  const ImportOptions& options) {
  ImportReport report;
  report.format = options.format == ImportFormat::kDetect ? detectFormat(input) : options.format;
  if (report.format == ImportFormat::kDetect) return make_error_code(ServiceErrc::unknownImport);
  const ImportBatch batch = readBatch(report.format, input);
  // A later memory of a name decided for is another memory, never the same
  // one twice; the persona's file name is never a memory's.
  std::vector<std::string> taken{std::string(kSoulFileName)};
  std::vector<ImportStep> steps;
  steps.reserve(batch.memories.size());
  for (const ImportCandidate& c : batch.memories) {
    steps.push_back(planImport(c, options.onConflict, taken));
  }
  // Must run before the report is filled, because writing can change a step's kind to kSkip.
  if (!options.dryRun) writeImports(steps);
  for (const ImportStep& step : steps) {
    ImportEntry entry{step.candidate->source, reportedName(step), step.reason};
    switch (step.kind) {
      case ImportStep::kCreate:
        report.created.push_back(std::move(entry));
        break;
      case ImportStep::kRename:
        report.renamed.push_back(std::move(entry));
        break;
      case ImportStep::kReplace:
        report.replaced.push_back(std::move(entry));
        break;
      case ImportStep::kUnchanged:
        report.unchanged.push_back(std::move(entry));
        break;
      case ImportStep::kSkip:
        report.skipped.push_back(std::move(entry));
        break;
    }
  }
  // These were turned down by the archive reader and never got a step, so they carry no name.
  for (const ImportRefusal& r : batch.refused) report.skipped.push_back({r.source, "", r.reason});
  return report;
}

// Only reads the disk. Each file name it settles on for a memory is added to `taken`, so the order
// of the candidates decides who gets a name.
ImportStep MemoryServer::planImport(const ImportCandidate& c, ImportConflict onConflict,
                                    std::vector<std::string>& taken) {
  ImportStep step;
  step.candidate = &c;
  if (c.persona) {
    step.file = kSoulFileName;
    const Result<std::string> current = readFile(soulFile);
    // A read error other than "not found" is handled first; otherwise an unreadable persona would
    // pass for a missing one and be planned as new.
    if (!current && !isNotFound(current.error())) {
      skipStep(step, "the persona file cannot be read");
    } else if (!current) {
      step.kind = ImportStep::kCreate;
    } else if (*current == c.text) {
      step.kind = ImportStep::kUnchanged;
    } else if (onConflict == ImportConflict::kReplace) {
      step.kind = ImportStep::kReplace;
      step.replaces = *current;
    } else {
      // The persona has one fixed file, so kRename ends here just as kSkip does.
      skipStep(step, "the persona file differs; on_conflict=replace replaces it");
    }
    return step;
  }
  std::string reason;
  // With kRename and a different "notes.md" on disk, n = 1 records the reason and moves on; n = 2
  // tries "notes-2.md" and, if that is free, plans a kRename.
  for (int n = 1; n <= kMaxRenames; ++n) {
    step.file = n == 1 ? c.name + ".md" : c.name + "-" + std::to_string(n) + ".md";
    // Names planned earlier in this import may not be on disk yet, so the read below would miss
    // them. Even with kReplace, a second memory of the same name gets a number instead of
    // overwriting the first.
    if (std::find(taken.begin(), taken.end(), step.file) != taken.end()) {
      if (n == 1) {
        reason = step.file == kSoulFileName ? "the name of the persona file"
                                            : "another imported memory has this name";
      }
      if (onConflict == ImportConflict::kSkip) break;
      continue;
    }
    const Result<std::string> current = readMemoryBytes(memoryDir, step.file);
    if (!current && !isNotFound(current.error())) {
      skipStep(step, "the existing memory cannot be read");
      return step;
    }
    // This holds for numbered names too: importing the same archive again finds its text in
    // "notes-2.md" and reports it unchanged instead of adding "notes-3.md".
    if (current && *current == c.text) {
      taken.push_back(step.file);
      step.kind = ImportStep::kUnchanged;
      return step;
    }
    if (current) {
      // Only the plain name may be replaced; a numbered file with other text is left alone and the
      // next number is tried.
      if (n > 1) continue;
      reason = "a different memory has this name";
      if (onConflict == ImportConflict::kSkip) break;
      if (onConflict == ImportConflict::kRename) continue;
      step.kind = ImportStep::kReplace;
      step.replaces = *current;
    } else {
      step.kind = n == 1 ? ImportStep::kCreate : ImportStep::kRename;
      if (n > 1) step.reason = reason;
    }
    taken.push_back(step.file);
    return step;
  }
  // Reached with kSkip or after the last try. The plain name is restored so that the report does
  // not show the last numbered one.
  step.file = c.name + ".md";
  skipStep(step, reason);
  return step;
}

// Replacements and the persona are written one by one, new files in batches. `fresh` holds
// pointers into `steps`, so the vector must not grow or shrink meanwhile.
void MemoryServer::writeImports(std::vector<ImportStep>& steps) {
  std::vector<ImportStep*> fresh;
  for (ImportStep& step : steps) {
    if (step.candidate->persona) {
      if (step.kind == ImportStep::kCreate || step.kind == ImportStep::kReplace) {
        writeImportedPersona(step);
      }
    } else if (step.kind == ImportStep::kReplace) {
      replaceImported(step);
    } else if (step.kind == ImportStep::kCreate || step.kind == ImportStep::kRename) {
      fresh.push_back(&step);
      // With 600 new files, this writes 256 twice and the call after the loop writes the last 88.
      if (fresh.size() == kImportBatch) {
        writeNewImports(fresh);
        fresh.clear();
      }
    }
  }
  writeNewImports(fresh);
  startIndexBuild();
}

// New files: one flush of the file system for the whole batch instead of
// one per file; each file appears only after its bytes are on disk, and
// only if its name is still free.
void MemoryServer::writeNewImports(const std::vector<ImportStep*>& steps) {
  std::vector<std::optional<PendingReplace>> pending;
  for (ImportStep* step : steps) {
    Result<PendingReplace> p =
        prepareReplaceUnsynced(joinPath(memoryDir, step->file), step->candidate->text);
    // A failed preparation still takes a slot, so that pending[i] belongs to steps[i].
    pending.push_back(p ? std::optional<PendingReplace>(*p) : std::nullopt);
  }
  // syncFileSystemOf returns an error code, so `!` means success. If the flush fails, nothing of
  // this batch is committed.
  const bool synced = steps.empty() || !syncFileSystemOf(memoryDir);
  for (size_t i = 0; i < steps.size(); ++i) {
    ImportStep& step = *steps[i];
    if (!pending[i] || !synced) {
      if (pending[i]) discardReplace(*pending[i]);
      skipStep(step, "the memory could not be written");
      continue;
    }
    // The plan was made without a lock, so the name is checked again under it and the lock is held
    // through the commit.
    std::lock_guard lock(fileLock(step.file));
    const Result<std::string> current = readMemoryBytes(memoryDir, step.file);
    // Only "not found" counts as free; a file that exists but cannot be read also keeps its name.
    if (current || !isNotFound(current.error())) {
      discardReplace(*pending[i]);
      skipStep(step, "another memory took this name during the import");
      continue;
    }
    if (commitReplace(*pending[i])) {
      skipStep(step, "the memory could not be written");
      continue;
    }
    recordImported(step);
  }
}

void MemoryServer::replaceImported(ImportStep& step) {
  std::lock_guard lock(fileLock(step.file));
  const Result<std::string> current = readMemoryBytes(memoryDir, step.file);
  // Compares with the bytes seen while planning. If somebody edited or removed the memory since
  // then, their change stands and the import skips it.
  if (!current || *current != step.replaces) {
    skipStep(step, "the memory changed during the import");
    return;
  }
  if (replaceKeepingVersion(step.file, [&] {
        return writeMemoryText(memoryDir, step.file, step.candidate->text).error();
      })) {
    skipStep(step, "the memory could not be written");
    return;
  }
  recordImported(step);
}

// Both callers run this after the write succeeded and while they still hold the file's lock.
void MemoryServer::recordImported(const ImportStep& step) {
  logJournal("import", step.file,
             "Imported memory: " + parseMemoryText(step.file, step.candidate->text).description);
  refreshIndexEntry(step.file, true);
}

void MemoryServer::writeImportedPersona(ImportStep& step) {
  std::lock_guard lock(fileLock(step.file));
  const Result<std::string> current = readFile(soulFile);
  // A creation needs the file to be still missing, a replacement needs the planned bytes. Any
  // other read error fails both tests.
  const bool same = step.kind == ImportStep::kCreate ? !current && isNotFound(current.error())
                                                     : current && *current == step.replaces;
  if (!same) {
    skipStep(step, "the persona file changed during the import");
    return;
  }
  if (replaceKeepingVersion(step.file,
                            [&] { return replaceFile(soulFile, step.candidate->text); })) {
    skipStep(step, "the persona file could not be written");
    return;
  }
  logJournal("update", kSoulFileName, "Imported soul file");
}

}  // namespace tolmere
