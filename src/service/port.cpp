// Export and import: the memory directory out as a tar archive, and
// memories in from an archive, an entity graph or a vault.
#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "base/tar.h"
#include "service/server.h"

namespace tolmere {

namespace {

// Gives up after this many "<name>-N" tries for one memory.
constexpr int kMaxRenames = 1000;

// Decides from content alone. Any tar counts as a vault unless one member's path is exactly
// kSoulFileName, which makes it an export. Input that is not a tar is an entity graph when it
// opens with a brace. kDetect as the result means "not recognised", and importMemories turns it
// into unknownImport.
ImportFormat detectFormat(std::string_view input) {
  if (looksLikeTar(input)) {
    bool soul = false;
    (void)readTar(input, [&](const TarMember& m) { soul = soul || m.path == kSoulFileName; });
    return soul ? ImportFormat::kExport : ImportFormat::kVault;
  }
  const size_t first = input.find_first_not_of(" \t\r\n");
  // The npos test must come first: for empty or all-blank input, substr(npos) would throw.
  if (first != std::string_view::npos && input.substr(first).starts_with('{')) {
    return ImportFormat::kEntityGraph;
  }
  // A UTF-8 byte order mark is not among the blanks skipped above, so the first test stops at it.
  // Here the brace must follow the mark directly.
  if (input.starts_with("\xEF\xBB\xBF{")) return ImportFormat::kEntityGraph;
  return ImportFormat::kDetect;
}

// The default branch also takes kDetect, so the caller has to rule that value out first, as
// importMemories does.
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

// Cuts three bytes without looking at them ("note.md" gives "note"), so callers pass only names
// that end in ".md".
std::string stripMd(std::string_view file) { return std::string(file.substr(0, file.size() - 3)); }

}  // namespace

// Streams the archive piece by piece. Once sink returns false, nothing more is read or sent, and
// the result is exportTooLarge; pieces handed over before that are not taken back, so the caller
// is left with a partial archive. A failed listing of the memory directory returns before the sink
// has seen anything.
std::error_code MemoryServer::exportArchive(const ExportOptions& options,
                                            const std::function<bool(std::string_view)>& sink) {
  const Result<std::vector<std::string>> files = listMarkdownFiles(memoryDir);
  if (!files) return files.error();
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
      if (bytes.error() != std::errc::is_a_directory && !isNotFound(bytes.error())) {
        logLine("Failed to export " + joinPath(memoryDir, rel) + ": " + bytes.error().message());
      }
      return false;
    }
    tar.addFile(rel, *bytes, stamp.mtimeSec);
    return true;
  };
  (void)add(std::string(kSoulFileName));
  // The persona file went in first, so it is skipped here. The count covers only files really
  // added, not every listed name.
  for (const std::string& file : *files) {
    if (file != kSoulFileName && add(file)) ++memories;
  }
  if (options.history) {
    const Result<std::vector<std::string>> kept = listMarkdownFiles(historyDir);
    for (const std::string& file : kept ? *kept : std::vector<std::string>{}) {
      // History holds one folder for each file name, itself ending in ".md", which is why
      // listMarkdownFiles finds the folders as well as the versions inside them. A listing that
      // fails counts as empty and does not end the export.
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
  // finish can still send pieces, and the sink may refuse those too, so refused is tested again
  // afterwards.
  if (!refused) tar.finish();
  if (refused) return make_error_code(ServiceErrc::exportTooLarge);
  logJournal("export", "memories", "Exported " + std::to_string(memories) + " memories");
  return {};
}

// Candidates are handled in batch order, so the first of two with one name gets the plain name.
// Failures of single memories land in report.skipped and the rest go on; only an unrecognised
// format fails the whole call.
Result<ImportReport> MemoryServer::importMemories(std::string_view input,
                                                  const ImportOptions& options) {
  ImportReport report;
  report.format = options.format == ImportFormat::kDetect ? detectFormat(input) : options.format;
  if (report.format == ImportFormat::kDetect) return make_error_code(ServiceErrc::unknownImport);
  const ImportBatch batch = readBatch(report.format, input);
  // Files this import has written or would write: a later memory of the
  // same name is another memory, never the same one twice.
  std::vector<std::string> taken{std::string(kSoulFileName)};
  for (const ImportCandidate& c : batch.memories) {
    if (c.persona) {
      importPersona(c, options, report);
    } else {
      importOne(c, options, taken, report);
    }
  }
  for (const ImportRefusal& r : batch.refused) report.skipped.push_back({r.source, "", r.reason});
  // A dry run fills the same lists as a real import, so the lists alone do not show that anything
  // was written. One build is triggered for the whole batch.
  const bool wrote = !report.created.empty() || !report.renamed.empty() || !report.replaced.empty();
  if (wrote && !options.dryRun) startIndexBuild();
  return report;
}

// Tries "a.md", then "a-2.md", "a-3.md" and so on until a name settles the matter. With kRename
// and a different "a.md" on disk, n = 1 sets the reason and moves on; if "a-2.md" is absent it is
// written and reported as renamed, and if it already holds this text it is reported as unchanged.
// Importing the same archive twice therefore adds no second copy.
void MemoryServer::importOne(const ImportCandidate& c, const ImportOptions& options,
                             std::vector<std::string>& taken, ImportReport& report) {
  const std::string wanted = c.name + ".md";
  std::string reason;
  for (int n = 1; n <= kMaxRenames; ++n) {
    const std::string file = n == 1 ? wanted : c.name + "-" + std::to_string(n) + ".md";
    // Checked before the disk, because a dry run writes nothing and only this list shows that an
    // earlier candidate claimed the name. It also keeps kReplace from overwriting a memory that
    // this same import wrote.
    if (std::find(taken.begin(), taken.end(), file) != taken.end()) {
      if (n == 1) {
        reason = file == kSoulFileName ? "the name of the persona file"
                                       : "another imported memory has this name";
      }
      if (options.onConflict == ImportConflict::kSkip) break;
      continue;
    }
    // Held for one round only: continue releases it before the next name's lock is taken, which
    // matters because two names can share a mutex.
    std::lock_guard lock(fileLock(file));
    const Result<std::string> current = readMemoryBytes(memoryDir, file);
    if (!current && !isNotFound(current.error())) {
      report.skipped.push_back({c.source, stripMd(file), "the existing memory cannot be read"});
      return;
    }
    const bool differs = current && *current != c.text;
    if (current && !differs) {
      taken.push_back(file);
      report.unchanged.push_back({c.source, stripMd(file), ""});
      return;
    }
    // Only the wanted name can be replaced. Under kReplace this falls through to the write; at n =
    // 2 and beyond, a file with other text is passed over whatever the policy.
    if (differs && n == 1) {
      reason = "a different memory has this name";
      if (options.onConflict == ImportConflict::kSkip) break;
      if (options.onConflict == ImportConflict::kRename) continue;
    } else if (differs) {
      continue;
    }
    taken.push_back(file);
    auto& list = differs ? report.replaced : n == 1 ? report.created : report.renamed;
    // Listed before the write so that a dry run reports the same outcome. If the write fails, the
    // entry is popped again and goes to skipped instead.
    list.push_back({c.source, stripMd(file), n == 1 ? "" : reason});
    if (options.dryRun) return;
    const std::string version = differs ? keepVersionOf(file) : "";
    if (const Result<std::string> written = writeMemoryText(memoryDir, file, c.text); !written) {
      dropVersion(historyDir, file, version);
      list.pop_back();
      report.skipped.push_back({c.source, stripMd(file), "the memory could not be written"});
      return;
    }
    const Memory m = parseMemoryText(file, c.text);
    logJournal("import", file, "Imported memory: " + m.description);
    refreshIndexEntry(file, true);
    return;
  }
  // Reached through kSkip or after kMaxRenames names. The reason was set at n = 1, since every
  // path that goes past the first name sets it.
  report.skipped.push_back({c.source, c.name, reason});
}

// The persona has one fixed file, so there is no other name to fall back on: kRename leaves a
// differing file alone just as kSkip does, and only kReplace overwrites it.
void MemoryServer::importPersona(const ImportCandidate& c, const ImportOptions& options,
                                 ImportReport& report) {
  const std::string file(kSoulFileName);
  std::lock_guard lock(fileLock(file));
  const Result<std::string> current = readFile(soulFile);
  if (!current && !isNotFound(current.error())) {
    report.skipped.push_back({c.source, "SOUL", "the persona file cannot be read"});
    return;
  }
  if (current && *current == c.text) {
    report.unchanged.push_back({c.source, "SOUL", ""});
    return;
  }
  if (current && options.onConflict != ImportConflict::kReplace) {
    report.skipped.push_back(
        {c.source, "SOUL", "the persona file differs; on_conflict=replace replaces it"});
    return;
  }
  auto& list = current ? report.replaced : report.created;
  list.push_back({c.source, "SOUL", ""});
  if (options.dryRun) return;
  const std::string version = keepVersionOf(file);
  if (const std::error_code ec = replaceFile(soulFile, c.text)) {
    dropVersion(historyDir, file, version);
    list.pop_back();
    report.skipped.push_back({c.source, "SOUL", "the persona file could not be written"});
    return;
  }
  logJournal("update", kSoulFileName, "Imported soul file");
}

}  // namespace tolmere
