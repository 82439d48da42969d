/*
 * Carries out the service's operations on memory files: reading, writing, restoring and deleting
 * them, journaling those steps and keeping the similarity index in step. A write takes the file's
 * lock, checks its preconditions, keeps the old text as a version, replaces the file, journals,
 * updates that file's index entry and triggers a queued build. Index lookups first refresh the
 * view, whose change sink brings in outside edits, then load or build the index if none is in
 * place, and read it with mu shared. File locks are taken before mu, so code that holds mu must
 * not take one.
 */
#include "service/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <shared_mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "index/similarity.h"
#include "journal/journal.h"
#include "memory/soul.h"

namespace tolmere {

namespace {

// How long a queued index build waits for more triggers to join it: a build
// holds mu exclusively, so every create waits for it, and a burst of creates
// should share builds instead of running them back to back. It starts once
// no trigger has come for kBuildQuiet, at the latest kBuildMaxDelay after it
// was queued. Lookups do not wait for it: the service's own writes update
// their index entries at once.
constexpr std::chrono::milliseconds kBuildQuiet{50};
constexpr std::chrono::milliseconds kBuildMaxDelay{1000};

// Whether an If-Match precondition holds for the current bytes of a file
// (an error: the file could not be read, or is missing).
bool tagsMatch(const Result<std::string>& current, const std::vector<std::string>& tags) {
  // A missing or unreadable file matches no tag, not even "*", so "*" in effect demands that the
  // file exists and can be read. An empty tag list matches nothing either.
  if (!current) return false;
  return std::find(tags.begin(), tags.end(), "*") != tags.end() ||
         std::find(tags.begin(), tags.end(), contentTag(*current)) != tags.end();
}

// The journal's entries that record a read rather than a change.
bool isReadEntry(std::string_view action) {
  // An action not listed here is journaled even during a page request, so a new kind of read must
  // be added to be left out of the journal there.
  return action == "list" || action == "search" || action == "read" || action == "versions" ||
         action == "similar";
}

// Kept per thread, so a page served on one thread does not silence the journal for requests on
// others. Work handed to another thread does not carry the mark along.
thread_local bool servingPage = false;

}  // namespace

// outer_ is set before the body runs, so it still sees the old value: true for the outermost
// request on this thread, false for one nested in it.
PageRequest::PageRequest() : outer_(!servingPage) { servingPage = true; }

PageRequest::~PageRequest() {
  // With two nested objects the inner one leaves the mark standing and the outer one clears it.
  // The object has to be destroyed on the thread that made it.
  if (outer_) servingPage = false;
}

bool PageRequest::active() { return servingPage; }

// With no machine name the index is memoryDir/index.json and the journal is written in
// memoryDir/journal; with machine "a" both are in memoryDir/journal/a, so machines sharing the
// directory do not write each other's. The paths build on one another (indexPath on ownJournalDir,
// that on journalDir and machine), and members are initialised in the order the class declares
// them, so that order matters.
MemoryServer::MemoryServer(std::string dir, std::string machineName)
    : memoryDir(std::move(dir)),
      journalDir(joinPath(memoryDir, "journal")),
      machine(std::move(machineName)),
      ownJournalDir(machine.empty() ? journalDir : joinPath(journalDir, machine)),
      soulFile(joinPath(memoryDir, kSoulFileName)),
      indexPath(joinPath(machine.empty() ? memoryDir : ownJournalDir, "index.json")),
      historyDir(joinPath(memoryDir, kHistoryDirName)),
      journal_(ownJournalDir, mu),
      builder_([this] { (void)buildIndex(); }, kBuildQuiet, kBuildMaxDelay,
               [this] { settleIndexEntries(); }),
      view_(memoryDir) {
  (void)makeDirectories(memoryDir);
  (void)makeDirectories(ownJournalDir);
}

std::unique_ptr<MemoryServer> NewMemoryServer(const std::string& memoryDir,
                                              const std::string& machine) {
  return std::make_unique<MemoryServer>(memoryDir, machine);
}

Result<Memory> MemoryServer::readMemory(std::string_view name) { return readMemory(name, nullptr); }

// Works on the text of the path alone: the file need not exist, and "." and ".." are folded
// without following links. If no absolute path can be formed, the plain joined one is returned.
std::string MemoryServer::memoryFilePath(std::string_view name) const {
  const std::string path = joinPath(memoryDir, normaliseMemoryName(name));
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(path, ec);
  return ec ? path : whole.lexically_normal().string();
}

// Only a successful read is journaled. tag may be null, as the shorter overload passes it.
Result<Memory> MemoryServer::readMemory(std::string_view name, std::string* tag) {
  const Result<std::string> file = memoryFile(name);
  if (!file) return file.error();
  Result<Memory> m = readMemoryFile(memoryDir, *file, tag);
  if (m) logJournal("read", *file, "Read memory");
  return m;
}

// The quick way to read: it opens no memory file and posts the journal entry instead of appending
// it. Null means the caller must read another way: the name is bad, the view may be out of date,
// or the text is over kKeptTextBytes. *journaled is then left alone; on success it can still be
// null, since postJournal skips reads during a page request.
CachedMemoryPtr MemoryServer::readKeptMemory(std::string_view name,
                                             std::shared_ptr<Completion>* journaled) {
  const Result<std::string> file = memoryFile(name);
  if (!file) return nullptr;
  CachedMemoryPtr m = view_.keptIfCurrent(*file);
  if (!m || textBytes(m->memory) > kKeptTextBytes) return nullptr;
  *journaled = postJournal("read", *file, "Read memory");
  return m;
}

// Every operation that takes a memory's name from outside should pass through here before using a
// path or a file lock: the lock is chosen by the normalised name, and a NUL would end the path
// early in a system call.
Result<std::string> MemoryServer::memoryFile(std::string_view name) {
  if (name.empty()) return make_error_code(ServiceErrc::nameRequired);
  if (hasNul(name)) return errnoError(EINVAL);
  return normaliseMemoryName(name);
}

// fieldsOnly builds the text from m's fields alone, so a file already there is replaced and
// nothing of its text is merged in.
Result<std::string> MemoryServer::createMemory(const Memory& m) {
  WriteOptions options;
  options.fieldsOnly = true;
  Result<WriteResult> r = writeMemory(m, options);
  if (!r) return r.error();
  return std::move(r->file);
}

namespace {

// Whether a write's preconditions hold for the current bytes of its memory
// (or the error reading them); success or memoryExists / memoryChanged.
std::error_code checkPreconditions(const Result<std::string>& current, bool exists,
                                   const WriteOptions& options) {
  // Tested first, so when both conditions fail the caller gets memoryExists. A file that is there
  // but cannot be read also counts as existing.
  if (options.ifAbsent && exists) return make_error_code(ServiceErrc::memoryExists);
  if (options.ifMatch && !tagsMatch(current, *options.ifMatch)) {
    return make_error_code(ServiceErrc::memoryChanged);
  }
  return {};
}

// The text of m's fields over current (absent: none), before options.lines.
std::string composedText(const std::string& file, const Result<std::string>& current,
                         const Memory& m, const WriteOptions& options) {
  // append takes precedence over fieldsOnly, and appending to a missing file starts from empty
  // text.
  if (options.append) return appendMemoryText(file, current ? *current : "", m);
  if (options.fieldsOnly || !current) return composeMemoryFile(m.description, m.type, m.content);
  return recomposeMemoryFile(*current, m.description, m.type, m.content);
}

// The file text writeMemory writes for m over current.
std::string textToWrite(const std::string& file, const Result<std::string>& current,
                        const Memory& m, const WriteOptions& options) {
  std::string text = composedText(file, current, m, options);
  std::vector<FrontmatterLine> lines;
  // A line marked onlyNew is meant for a file without current text and is dropped when there is
  // some; the other lines are set on each write.
  for (const WriteOptions::Line& l : options.lines) {
    if (!l.onlyNew || !current) lines.push_back(l.line);
  }
  return lines.empty() ? text : setFrontmatterLines(text, lines);
}

}  // namespace

Result<WriteResult> MemoryServer::writeMemory(const Memory& m, const WriteOptions& options) {
  const Result<std::string> named = memoryFile(m.name);
  if (!named) return named.error();
  const std::string& file = *named;
  // Held until return, so no other write of this file through the server comes between reading the
  // current text, checking the conditions against it and replacing it.
  std::lock_guard lock(fileLock(file));

  const bool conditional = options.append || options.ifMatch || options.ifAbsent;
  // When neither a condition nor a merge needs the current text it is not read, and "not found"
  // takes its place, so textToWrite composes the file as a new one.
  Result<std::string> current = conditional || !options.fieldsOnly
                                    ? readMemoryBytes(memoryDir, file)
                                    : Result<std::string>(errnoError(ENOENT));
  // Any error but "not found" counts as existing: a file without read permission makes ifAbsent
  // fail and, through the test below, stops an append.
  const bool exists = current || !isNotFound(current.error());
  if (conditional) {
    if (const std::error_code ec = checkPreconditions(current, exists, options)) return ec;
    // An append needs the current text; one that cannot be read (a
    // directory of that name, no permission) is not overwritten blindly.
    if (options.append && !current && exists) return current.error();
  }
  const std::string text = textToWrite(file, current, m, options);
  if (const std::error_code ec = replaceKeepingVersion(
          file, [&] { return writeMemoryText(memoryDir, file, text).error(); })) {
    return ec;
  }
  if (options.append) {
    logJournal("append", file, "Appended to memory: " + m.description);
  } else {
    logJournal("create", file, "Created memory: " + m.description);
  }
  // Done while the file's lock is held and before the build is triggered, so a lookup after this
  // call finds the new entry without waiting for the build.
  refreshIndexEntry(file, true);
  startIndexBuild();
  // Whether the file was created is told only for conditional writes: an append to a missing file
  // gives true, while a plain write gives false even when it made the file. The tag comes from the
  // text written, not from reading it back.
  return WriteResult{file, conditional ? !exists : false, contentTag(text)};
}

// A write refused by its precondition comes back as a report, not as an error, so that the caller
// can show what is there now; other failures are returned as errors.
Result<WriteReport> MemoryServer::writeMemoryReported(const Memory& m, const WriteOptions& options,
                                                      bool nameSimilar) {
  WriteReport report;
  Result<WriteResult> written = writeMemory(m, options);
  if (written) {
    report.written = std::move(*written);
    if (nameSimilar) report.similar = similarToWritten(report.written.file, m);
    return report;
  }
  const std::error_code ec = written.error();
  if (ec != ServiceErrc::memoryExists && ec != ServiceErrc::memoryChanged) return ec;
  report.refused = ec;
  report.file = normaliseMemoryName(m.name);
  // The write's lock is already released, so this may be a later text than the one that refused
  // the write. If it cannot be read, for instance because it was deleted meanwhile, current is
  // left unset.
  if (Result<Memory> now = readMemoryFile(memoryDir, report.file, &report.currentTag)) {
    report.current = std::move(*now);
  }
  return report;
}

std::vector<SimilarMemory> MemoryServer::similarToWritten(const std::string& file,
                                                          const Memory& m) {
  // Relies on file ending in ".md". For "tea.md" described as "Green leaves" the query becomes
  // "tea Green leaves".
  const std::string name = file.substr(0, file.size() - std::string_view(".md").size());
  const std::string q = m.description.empty() ? name : name + " " + m.description;
  // The new memory itself is left out, so that it takes none of the places.
  std::vector<SimilarMemory> similar =
      findSimilar(q, kDefaultThreshold, file).value_or(std::vector<SimilarMemory>{});
  // Memories whose description the new one only adds words to: the
  // lookup's formula alone scores them low when several words are added.
  for (SimilarMemory& other : findDescribedWithin(m.description, q)) {
    // A memory found by both lookups keeps its place from the first; the others are put at the
    // end, so the joined list is not in one order of score.
    const bool listed = std::any_of(similar.begin(), similar.end(),
                                    [&](const SimilarMemory& x) { return x.name == other.name; });
    if (!listed) similar.push_back(std::move(other));
  }
  // findDescribedWithin takes no name to leave out, so the memory just written can come back from
  // it and is removed here.
  std::erase_if(similar, [&](const SimilarMemory& x) { return x.name + ".md" == file; });
  return similar;
}

// The text removed stays behind as a version, which is what deletedMemories lists and
// restoreMemory can bring back.
Result<std::string> MemoryServer::deleteMemory(std::string_view name) {
  const Result<std::string> file = memoryFile(name);
  if (!file) return file;
  std::lock_guard lock(fileLock(*file));
  if (const std::error_code ec = replaceKeepingVersion(
          *file, [&] { return removeMemoryFile(memoryDir, *file).error(); })) {
    return ec;
  }
  logJournal("delete", *file, "Deleted memory");
  refreshIndexEntry(*file, false);
  startIndexBuild();
  return file;
}

Result<std::vector<MemoryVersion>> MemoryServer::memoryVersions(std::string_view name) {
  const Result<std::string> file = memoryFile(name);
  if (!file) return file.error();
  logJournal("versions", *file, "Listed versions");
  return listVersions(historyDir, *file);
}

std::vector<DeletedMemory> MemoryServer::deletedMemories() {
  logJournal("versions", "memories", "Listed deleted memories");
  std::vector<DeletedMemory> out;
  for (const std::string& file : filesWithVersions(historyDir)) {
    if (file == kSoulFileName) continue;
    struct stat st {};
    // errno is looked at only when stat has failed. A failure other than ENOENT does not prove the
    // file is gone, so such a file is not listed as deleted.
    if (::stat(joinPath(memoryDir, file).c_str(), &st) == 0 || errno != ENOENT) continue;
    Result<std::vector<MemoryVersion>> versions = listVersions(historyDir, file);
    if (!versions || versions->empty()) continue;
    // Takes the first version as the last one kept, so this depends on the order listVersions
    // returns.
    out.push_back({file, file.substr(0, file.size() - 3), std::move(versions->front())});
  }
  std::sort(out.begin(), out.end(), [](const DeletedMemory& a, const DeletedMemory& b) {
    return a.last.version > b.last.version;
  });
  return out;
}

Result<Memory> MemoryServer::readMemoryVersion(std::string_view name, std::string_view version) {
  const Result<std::string> file = memoryFile(name);
  if (!file) return file.error();
  // Checked before the caller's string is used to find a file in the history, and reported apart
  // from a version that does not exist.
  if (!isVersionId(version)) return make_error_code(ServiceErrc::badVersion);
  Result<Memory> m = readVersion(historyDir, *file, version);
  if (m) logJournal("read", *file, "Read version " + std::string(version));
  return m;
}

// Writes the version's bytes back exactly as kept, without composing them anew. The text being
// replaced becomes a version in turn, so a restore can itself be undone.
Result<WriteResult> MemoryServer::restoreMemory(std::string_view name, std::string_view version,
                                                const WriteOptions& options) {
  const Result<std::string> named = memoryFile(name);
  if (!named) return named.error();
  if (!isVersionId(version)) return make_error_code(ServiceErrc::badVersion);
  const std::string& file = *named;
  // Read before anything is changed, so a version that cannot be read fails the call with the
  // memory untouched.
  const Result<std::string> bytes = readVersionBytes(historyDir, file, version);
  if (!bytes) return bytes.error();
  std::lock_guard lock(fileLock(file));
  const bool conditional = options.ifMatch || options.ifAbsent;
  // Stays true for an unconditional restore, which therefore does not report the file as created.
  bool exists = true;
  if (conditional) {
    const Result<std::string> current = readMemoryBytes(memoryDir, file);
    exists = current || !isNotFound(current.error());
    if (const std::error_code ec = checkPreconditions(current, exists, options)) return ec;
  }
  if (const std::error_code ec = replaceKeepingVersion(
          file, [&] { return writeMemoryText(memoryDir, file, *bytes).error(); })) {
    return ec;
  }
  logJournal("restore", file, "Restored version " + std::string(version));
  refreshIndexEntry(file, true);
  startIndexBuild();
  return WriteResult{file, !exists, contentTag(*bytes)};
}

// Names share a fixed set of locks by hash, so two different files can fall on the same one. A
// thread holding one file's lock must not take another's: it could be the same mutex, which cannot
// be locked twice.
std::mutex& MemoryServer::fileLock(std::string_view file) {
  return fileLocks_[std::hash<std::string_view>{}(file) % fileLocks_.size()];
}

// Failing to keep a version is logged but does not stop the change that follows.
std::string MemoryServer::keepVersionOf(const std::string& file) {
  Result<std::string> version = keepVersion(historyDir, memoryDir, file, historyLimit);
  if (!version) {
    logLine("Failed to keep a version of " + joinPath(memoryDir, file) + ": " +
            version.error().message());
    return "";
  }
  return *version;
}

// Call with the file's lock held. The version has to be kept first, since the change destroys the
// old bytes; if the change then fails, that version is dropped again, so the history gains no
// entry for a text that was not replaced.
std::error_code MemoryServer::replaceKeepingVersion(
    const std::string& file, const std::function<std::error_code()>& change) {
  const std::string version = keepVersionOf(file);
  const std::error_code ec = change();
  if (ec) dropVersion(historyDir, file, version);
  return ec;
}

// A missing soul file is no error: the built-in text is returned with isDefault set. Other read
// errors are passed on. Unlike readMemory, this journals before reading, so the default is
// recorded as a read too.
Result<Persona> MemoryServer::readPersona(bool journal) {
  if (journal) logJournal("read", kSoulFileName, "Read soul file");
  Persona p;
  Result<Memory> m = readMemoryFile(memoryDir, kSoulFileName, &p.tag);
  if (m) {
    p.memory = std::move(*m);
  } else if (isNotFound(m.error())) {
    p.memory.name = "SOUL";
    p.memory.content = kSoulDefaultContent;
    p.isDefault = true;
  } else {
    return m.error();
  }
  return p;
}

std::error_code MemoryServer::updateSoul(std::string_view content) {
  return updateSoul(content, std::nullopt, nullptr);
}

std::error_code MemoryServer::updateSoul(std::string_view content,
                                         const std::optional<std::vector<std::string>>& ifMatch,
                                         std::string* tag) {
  const std::string file(kSoulFileName);
  std::lock_guard lock(fileLock(file));
  // While there is no soul file no tag matches, so a conditional update is refused with
  // memoryChanged, and the first one must come without ifMatch.
  if (ifMatch && !tagsMatch(readMemoryBytes(memoryDir, file), *ifMatch)) {
    return make_error_code(ServiceErrc::memoryChanged);
  }
  if (const std::error_code ec =
          replaceKeepingVersion(file, [&] { return writeSoulFile(soulFile, content); })) {
    return ec;
  }
  logJournal("update", kSoulFileName, "Updated soul file");
  // Computed from the same pieces instead of reading the file back, so it is right only while
  // writeSoulFile writes exactly kSoulFrontmatter followed by content.
  if (tag) *tag = contentTag(std::string(kSoulFrontmatter).append(content));
  return {};
}

Result<JournalDay> MemoryServer::readJournal(std::string_view date) {
  JournalDay day{date.empty() ? formatDate(now()) : std::string(date), ""};
  // With a machine name, entries are written to the machine's own directory but read merged from
  // the shared one above it.
  Result<std::string> text = machine.empty() ? readJournalDay(journalDir, day.date)
                                             : readMergedJournalDay(journalDir, day.date);
  if (text) {
    day.content = std::move(*text);
  } else if (isNotFound(text.error())) {
    // A day without entries is an answer, not an error.
    day.content = emptyJournalDay(day.date);
  } else {
    return text.error();
  }
  return day;
}

namespace {

constexpr std::string_view kNoteAction = "note", kNoteTarget = "journal";

}  // namespace

void MemoryServer::addJournalNote(std::string_view entry) {
  logJournal(kNoteAction, kNoteTarget, entry);
}

// The result is not null: "note" is no read action, so postJournal does not skip it even during a
// page request.
std::shared_ptr<Completion> MemoryServer::postJournalNote(std::string_view entry) {
  return postJournal(kNoteAction, kNoteTarget, entry);
}

void MemoryServer::logTask(std::string_view task, std::string_view result, std::string_view saveAs,
                           const WriteOrigin& origin) {
  logJournal("complete", task, result);
  if (saveAs.empty()) return;
  // The save is secondary: a failed write is not reported, and the index is
  // rebuilt either way.
  std::string description = "Auto-saved: ";
  description.append(task);
  // A name holding a NUL skips the save without a word, in line with the rule above; the task
  // itself is already journaled.
  if (!hasNul(saveAs)) {
    const std::string file = normaliseMemoryName(saveAs);
    std::lock_guard lock(fileLock(file));
    std::string text = composeMemoryFile(description, "auto", taskMemoryText(task, result));
    std::vector<FrontmatterLine> lines;
    if (!origin.project.empty()) lines.push_back({"project", origin.project});
    if (!origin.source.empty()) lines.push_back({"source", origin.source});
    if (!lines.empty()) text = setFrontmatterLines(text, lines);
    // The call returns an error code, so the negation means success: the index entry is touched
    // only when the file was really written.
    if (!replaceKeepingVersion(file,
                               [&] { return writeMemoryText(memoryDir, file, text).error(); })) {
      refreshIndexEntry(file, true);
    }
  }
  startIndexBuild();
}

// Call without holding mu, which journal_ shares and journal writes wait for.
void MemoryServer::logJournal(std::string_view action, std::string_view target,
                              std::string_view details) {
  if (PageRequest::active() && isReadEntry(action)) return;
  journal_.append(action, target, details);
}

// Returns at once with a Completion shared with the journal, to wait on if the entry must be
// written first. Null means nothing was posted.
std::shared_ptr<Completion> MemoryServer::postJournal(std::string_view action,
                                                      std::string_view target,
                                                      std::string_view details) {
  if (PageRequest::active() && isReadEntry(action)) return nullptr;
  auto written = std::make_shared<Completion>();
  journal_.post(action, target, details, written);
  return written;
}

std::error_code MemoryServer::buildIndex() {
  // The view's first load reads every file too: the build waits for it
  // rather than compete with it (the readers of the index wait for it
  // anyway, through the view's refresh).
  view_.awaitLoad();
  // With the directory watched, the build reuses the memories the view keeps and does not hold mu
  // while changed files are read.
  if (view_.watching()) return buildIndexFromView();
  // The whole build, from the listing to index.json, holds mu exclusively:
  // journal writes, index readers and other builds wait for it.
  std::unique_lock lock(mu);
  if (const std::error_code ec = rebuildIndex(memoryDir, indexPath, indexCache)) return ec;
  indexLoaded = true;
  dropIndexReply();
  return {};
}

std::error_code MemoryServer::buildIndexFromView() {
  uint64_t from;
  {
    // Released before view_.current(), which can run the change sink on this thread;
    // indexChangedFiles takes mu itself and would deadlock.
    std::unique_lock lock(mu);
    ++viewBuilds_;
    from = touchSeq_;
  }
  // The view's lock is taken without mu: the memories are taken first, and
  // the entries that refreshIndexEntry puts in place meanwhile (each as its
  // file stands when put) are kept as they are.
  const Result<MemoryView::SnapshotPtr> snap = view_.current();
  std::unique_lock lock(mu);
  std::vector<std::string> keep;
  for (const auto& [seq, file] : touched_) {
    // Say touchSeq_ was 7 at the start and a write of a.md made it 8 meanwhile: 8 > 7, so a.md
    // keeps its entry. Without this the snapshot, perhaps taken before that write, could put the
    // older entry back.
    if (seq > from) keep.push_back(file);
  }
  // Another build may still need the names, so the last one to finish clears them. The count must
  // go down before the error return below, or names would be gathered for good.
  if (--viewBuilds_ == 0) touched_.clear();
  if (!snap) return snap.error();
  const std::vector<CachedMemoryPtr>& memories = (*snap)->memories;
  indexCache.rebuildShared(
      memories.size(),
      [&](size_t i) {
        const CachedMemoryPtr& m = memories[i];
        // The pointer leads to the memory inside m but shares ownership of the whole of m, so the
        // text is not copied and stays alive after the view lets go of it.
        return IndexTable::SharedMemory{std::shared_ptr<const Memory>(m, &m->memory), m->stamp};
      },
      [](std::string_view file) { return !isUnindexedFile(file); }, keep);
  writeIndexFile(indexPath, indexCache);
  indexLoaded = true;
  dropIndexReply();
  return {};
}

// Call with mu held exclusively, along with the change to the entry. The number always moves on,
// but names are stored only while a view build runs, so the list does not grow between builds.
void MemoryServer::noteIndexChange(const std::string& file) {
  ++touchSeq_;
  if (viewBuilds_ > 0) touched_.emplace_back(touchSeq_, file);
}

std::error_code MemoryServer::rebuildIndexNow() {
  if (const std::error_code ec = buildIndex()) return ec;
  logJournal("rebuild", "index", "Rebuilt memory index");
  return {};
}

std::error_code MemoryServer::loadIndex() {
  {
    // Let go before the file is read or a build started, as both paths then take mu exclusively.
    // Callers must not hold mu either.
    std::shared_lock lock(mu);
    if (indexLoaded) return {};
  }
  if (auto list = readIndexFile(indexPath)) {
    std::unique_lock lock(mu);
    // A build that finished meanwhile holds a newer index than the file.
    if (!indexLoaded) {
      indexCache.install(std::move(*list));
      indexLoaded = true;
      dropIndexReply();
    }
    return {};
  }
  return buildIndex();
}

Result<std::shared_ptr<const std::string>> MemoryServer::encodedIndex() {
  // Comes before any lock: it may hand changes to indexChangedFiles, which needs mu.
  view_.refresh();
  if (const std::error_code ec = loadIndex()) return ec;
  std::shared_lock lock(mu);
  std::lock_guard reply(indexReplyMu_);
  // Shared holders of mu can get here together, so indexReplyMu_ lets one of them encode for all.
  // Since mu keeps the index from changing meanwhile, an outdated reply cannot be stored after
  // dropIndexReply has run.
  if (!indexReply_) {
    std::string body = indexCache.encode(false);
    body.push_back('\n');
    indexReply_ = std::make_shared<const std::string>(std::move(body));
  }
  return indexReply_;
}

// Nothing at all means the index could be neither loaded nor built; an empty list means that no
// memory is similar enough.
std::optional<std::vector<SimilarMemory>> MemoryServer::findSimilar(std::string_view q,
                                                                    double threshold,
                                                                    std::string_view except) {
  view_.refresh();
  if (loadIndex()) return std::nullopt;
  const SimilarityQuery query = prepareQuery(q);
  std::shared_lock lock(mu);
  return indexCache.rank(query, threshold, except);
}

std::vector<SimilarMemory> MemoryServer::findDescribedWithin(std::string_view description,
                                                             std::string_view q) {
  view_.refresh();
  if (loadIndex()) return {};
  const std::string lowered = toLower(description);
  const SimilarityQuery query = prepareQuery(q);
  std::shared_lock lock(mu);
  return indexCache.describedWithin(lowered, query, kMaxSimilar);
}

void MemoryServer::refreshIndexEntry(const std::string& file, bool written) {
  if (isUnindexedFile(file) || loadIndex()) return;
  // Read before taking mu, so that lookups do not wait for the file. The stamp taken under mu then
  // shows whether the slot still fits the file.
  std::optional<IndexSlot> slot = written ? readIndexSlot(memoryDir, file) : std::nullopt;
  std::unique_lock lock(mu);
  const Result<FileStamp> current = statStamp(joinPath(memoryDir, file));
  if (!current) {
    if (!isNotFound(current.error())) return;
    // Reached even when written is true, if the file was removed after the write.
    indexCache.remove(file);
  } else if (slot && slot->stamp == *current) {
    indexCache.upsert(std::move(*slot));
  } else {
    // The file changed after the slot was read, or no slot was read: with a slot of stamp A and a
    // file now at B, the entry is left for a later refresh or build.
    return;
  }
  noteIndexChange(file);
  dropIndexReply();
}

// Gathers names with mu shared, reads the files without it, and puts in the slots with mu
// exclusive, checking each stamp again because the file may have changed in between.
void MemoryServer::settleIndexEntries() {
  std::vector<std::string> files;
  {
    std::shared_lock lock(mu);
    // Out of order (an index.json edited by hand), each put would search the
    // whole list; the build reads them all anyway.
    if (!indexLoaded || !indexCache.ordered()) return;
    for (size_t i = 0; i < indexCache.size(); ++i) {
      // An entry sharing the view's memory is as current as the view.
      const IndexSlot& slot = indexCache.slot(i);
      if (!slot.trusted && !slot.source) files.emplace_back(slot.file());
    }
  }
  std::vector<IndexSlot> settled;
  for (const std::string& file : files) {
    std::optional<IndexSlot> slot = readIndexSlot(memoryDir, file);
    // An entry that is still not trusted after reading is left for a later run.
    if (slot && slot->trusted) settled.push_back(std::move(*slot));
  }
  if (settled.empty()) return;
  std::unique_lock lock(mu);
  for (IndexSlot& slot : settled) {
    const Result<FileStamp> current = statStamp(joinPath(memoryDir, slot.file()));
    if (current && *current == slot.stamp) {
      // Copied out first, because the slot is moved into the index on the next line.
      const std::string file(slot.file());
      indexCache.upsert(std::move(slot));
      noteIndexChange(file);
    }
  }
  dropIndexReply();
}

// Must follow each change of indexCache, before mu is released. Readers already holding the old
// reply keep it alive through their own pointer.
void MemoryServer::dropIndexReply() {
  std::lock_guard reply(indexReplyMu_);
  indexReply_.reset();
}

// Three outcomes: an error for an empty query, an empty optional when there is no usable index,
// and otherwise the list.
Result<std::optional<std::vector<SimilarMemory>>> MemoryServer::similarMemories(
    std::string_view q, double threshold, std::string_view except) {
  if (q.empty()) return make_error_code(ServiceErrc::queryRequired);
  logJournal("similar", q, "Checked for similar memories");
  return findSimilar(q, threshold, except);
}

void MemoryServer::startIndexBuild() { builder_.trigger(); }

void MemoryServer::startWatching(bool watch) {
  // The sink runs on the view's own thread as well as on request threads, so indexChangedFiles
  // does its own locking.
  view_.start(watch, [this](const std::vector<std::string>& files) { indexChangedFiles(files); });
}

// Receives the server's own writes too, and when the view scans, every listed name on each
// refresh. Comparing stamps keeps unchanged files from being read again and from triggering
// builds.
void MemoryServer::indexChangedFiles(const std::vector<std::string>& files) {
  bool stale = false;
  for (const std::string& file : files) {
    if (isUnindexedFile(file)) continue;
    const Result<FileStamp> stamp = statStamp(joinPath(memoryDir, file));
    bool current;
    {
      // Ends with this block, since refreshIndexEntry takes mu exclusively, and slot points into
      // the index, so it may be used only while mu is held.
      std::shared_lock lock(mu);
      // Before the first index is in place, the build reads every file.
      if (!indexLoaded) {
        stale = true;
        break;
      }
      const IndexSlot* slot = indexCache.find(file);
      // Up to date means an entry whose stamp equals the file's, or neither entry nor file. An
      // entry without a file, or a file without an entry, needs a refresh.
      current = slot ? (stamp && *stamp == slot->stamp) : !stamp;
    }
    if (current) continue;
    refreshIndexEntry(file, static_cast<bool>(stamp));
    // Set whether or not the refresh changed the entry, so the build picks up a file that changed
    // again under it.
    stale = true;
  }
  if (stale) startIndexBuild();
}

void MemoryServer::waitForIndexBuilds() { builder_.waitIdle(); }

}  // namespace tolmere
