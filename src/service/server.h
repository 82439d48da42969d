// MemoryServer: the one service object. It owns what the interfaces share
// (the paths, the lock `mu`, the index and its builder) and offers the
// service's typed operations, which call the subsystems (memory/, journal/,
// index/). The interfaces call these operations: the HTTP handlers
// (api/handlers.h) and the MCP tools (api/mcp*.cpp).
//
// Every operation is safe from any thread. An operation that journals
// writes exactly the entries its HTTP endpoint is documented to write, at
// the same moment. Operations that fail return the OS error of the
// subsystem unchanged (isNotFound tells a missing file), or a ServiceErrc.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/message.h"
#include "base/result.h"
#include "base/rwlock.h"
#include "index/build.h"
#include "index/builder.h"
#include "index/index.h"
#include "index/table.h"
#include "journal/journal.h"
#include "memory/filter.h"
#include "memory/format.h"
#include "memory/history.h"
#include "memory/import_formats.h"
#include "memory/store.h"
#include "service/errors.h"
#include "service/memory_page.h"
#include "service/memory_view.h"

namespace tolmere {

// How writeMemory treats the memory it writes.
struct WriteOptions {
  // Add the content to the end of an existing memory (appendMemoryText)
  // instead of replacing it; a missing memory is created.
  bool append = false;
  // When set, the memory's current entity tag must be one of these ("*":
  // any existing memory), else memoryChanged.
  std::optional<std::vector<std::string>> ifMatch;
  // When true, no memory of that name may exist, else memoryExists.
  bool ifAbsent = false;
  // Frontmatter lines set on the text written (setFrontmatterLines), in
  // this order; one marked onlyNew only when no memory of that name existed.
  struct Line {
    FrontmatterLine line;
    bool onlyNew = false;
  };
  std::vector<Line> lines;
  // When true the file is composed from the memory's fields alone
  // (composeMemoryFile), as a plain create does. Otherwise a memory that
  // replaces another keeps the frontmatter lines of the text it replaces
  // that are not its fields (recomposeMemoryFile); an append always does.
  bool fieldsOnly = false;
};

struct WriteResult {
  std::string file;  // the memory's file name
  bool created;      // no memory of that name existed before
  std::string tag;   // the entity tag of what was written
};

// What writeMemoryReported tells a client that decides what to do next:
// the write and the other memories like the one written, or, when the
// write's precondition refused it, the memory as it stands.
struct WriteReport {
  // memoryExists or memoryChanged when refused; empty when written.
  std::error_code refused;
  // Written: the write, and (when asked for) the other memories that
  // resemble it, best first.
  WriteResult written{};
  std::vector<SimilarMemory> similar;
  // Refused: the memory's file name, its text now (absent when it cannot be
  // read) and that text's entity tag.
  std::string file;
  std::optional<Memory> current;
  std::string currentTag;
};

// The persona as read: SOUL.md, or while it does not exist the default
// persona (named "SOUL", content kSoulDefaultContent, no other field).
struct Persona {
  Memory memory;
  bool isDefault = false;  // SOUL.md does not exist (nothing is written)
  std::string tag;         // the entity tag of the bytes read; "" for the default
};

// What an export holds besides SOUL.md and the memory files.
struct ExportOptions {
  bool history = false;  // the kept versions (.history/...)
  bool journal = false;  // the journal folder
};

// The kinds of input importMemories reads (memory/import_formats.h).
enum class ImportFormat { kDetect, kExport, kEntityGraph, kVault };

// What an import does with a memory whose name is taken by other content.
enum class ImportConflict {
  kRename,   // imports it under the first free name "<name>-N" (N from 2)
  kSkip,     // leaves it out
  kReplace,  // replaces the memory, whose text is kept as a version
};

struct ImportOptions {
  ImportFormat format = ImportFormat::kDetect;
  ImportConflict onConflict = ImportConflict::kRename;
  bool dryRun = false;  // decide and report, write nothing
};

// One line of an import's report: where it came from, the memory it
// concerns (none for a refusal) and why, where that is not obvious.
struct ImportEntry {
  std::string source;
  std::string name;
  std::string reason;
};

struct ImportReport {
  ImportFormat format = ImportFormat::kDetect;  // the kind read
  std::vector<ImportEntry> created;             // new memories
  std::vector<ImportEntry> unchanged;           // already there with the same bytes
  std::vector<ImportEntry> renamed;             // written under another name
  std::vector<ImportEntry> replaced;            // written over other content (kept as a version)
  std::vector<ImportEntry> skipped;             // not written, and input that could not be read
};

// What an import does with one memory (service/server_port.cpp).
struct ImportStep;

// Who asked for a write: the project it was made in and the client that
// made it (either may be empty).
struct WriteOrigin {
  std::string project;
  std::string source;
};

// A memory file that no longer exists, and its newest kept version.
struct DeletedMemory {
  std::string file;
  std::string name;  // file without ".md"
  MemoryVersion last;
};

// The copies a file-sync engine left beside each memory, by the memory's
// file name; each list in name order.
using ConflictCopies = std::map<std::string, std::vector<std::string>>;

// How resolveConflict settles a memory and its conflict copies.
enum class ResolveAction {
  merge,    // the merged text (given, or mergeConflictBodies) becomes the memory
  keep,     // the text of one file (the memory's or a copy's) becomes the memory
  discard,  // the named copies (all when none named) go; the memory stays
};

struct ResolveRequest {
  std::string name;  // the memory's name
  ResolveAction action = ResolveAction::merge;
  std::string keep;                    // keep: the name whose text stays ("": the memory's)
  std::optional<std::string> content;  // merge: the merged body, else automatic
  std::vector<std::string> copies;     // discard: the copies' names (none: all)
};

struct ResolveResult {
  std::string file;                    // the memory's file name
  std::vector<std::string> discarded;  // copies removed, each kept as a version
  std::vector<std::string> remaining;  // copies still beside the memory
};

// One day of the journal as reported: the date asked for and its text (the
// empty-day text when it has no file).
struct JournalDay {
  std::string date;
  std::string content;
};

class MemoryServer {
 public:
  // Computes the derived paths and creates memoryDir and journalDir (with
  // parents, 0755); creation failures are ignored. A non-empty machine (a
  // name isMachineName accepts) keeps this machine's own files apart for
  // directories shared through a file-sync engine: the journal is written
  // to journalDir/<machine>/ and read merged from every machine there, and
  // index.json lives in that same directory.
  explicit MemoryServer(std::string dir, std::string machine = "");
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;

  // Constant after construction; read without the lock.
  const std::string memoryDir;
  const std::string journalDir;
  const std::string machine;        // "" unless shared between machines
  const std::string ownJournalDir;  // where this service journals
  const std::string soulFile;
  const std::string indexPath;
  const std::string historyDir;  // earlier versions (memory/history.h)
  // Versions kept per file; 0 keeps none. Set before serving, then constant.
  int historyLimit = kDefaultHistoryLimit;
  // Whether the browser page may be served with the first window of the
  // list in it: only where anyone who reaches the page may read the list
  // (no access token), since the page itself is served without one. Set
  // before serving, then constant.
  bool pageCarriesList = false;

  // Guards indexCache and indexLoaded; also serialises journal writes and
  // index builds. Writer-preferring.
  RwLock mu;
  // Guarded by mu. indexCache is absent until an index is installed (and
  // after installing an index.json that holds null).
  IndexTable indexCache;
  bool indexLoaded = false;

  // --- Memory files. Read and written without mu.

  // The file of the memory a client names (normaliseMemoryName): the one
  // name check of every operation that takes a name. Empty: nameRequired;
  // a NUL anywhere in it: EINVAL.
  static Result<std::string> memoryFile(std::string_view name);

  // The named memory; journals "read" after a successful read. Empty name:
  // nameRequired. Missing: ENOENT; a NUL in name: EINVAL.
  Result<Memory> readMemory(std::string_view name);
  // readMemory that also gives the entity tag of the bytes read.
  Result<Memory> readMemory(std::string_view name, std::string* tag);
  // readMemory for a caller that must not block: the memory as the kept
  // view holds it, when that can be told without touching a file or
  // waiting for a lock (MemoryView::keptIfCurrent) and its texts come to
  // at most kKeptTextBytes, with its "read" entry queued for the journal;
  // *journaled completes once that entry is written (null when none is
  // due). Null otherwise, nothing journaled: readMemory answers then.
  CachedMemoryPtr readKeptMemory(std::string_view name, std::shared_ptr<Completion>* journaled);
  // The most text a caller that must not block is given to encode.
  static constexpr size_t kKeptTextBytes = size_t{1} << 20;
  // Writes the memory composed from its fields alone (replacing one of the
  // same name), journals "create", updates its index entry and queues an
  // index build. Returns the file name. Empty name: nameRequired.
  Result<std::string> createMemory(const Memory& m);
  // Journals "list", then the window of the memories (SOUL.md left out)
  // that pass filter and their total, from the kept view; files that cannot
  // be parsed are logged to standard error and left out. Fails when the
  // directory cannot be listed.
  Result<MemoryPage> listMemoryPage(const ListWindow& window, const MemoryFilter& filter = {});
  // listMemoryPage for a caller that must not block: a window without a
  // filter, in name order, of at most kKeptWindowLimit memories, when the
  // kept view can give it at once (MemoryView::snapshotIfCurrent) and,
  // with wholeTexts (contents reported in full), their texts come to at
  // most kKeptTextBytes; its "list" entry is queued for the journal and
  // *journaled completes once that entry is written (null when none is
  // due). nullopt otherwise, nothing journaled: listMemoryPage answers then.
  std::optional<MemoryPage> listKeptWindow(const ListWindow& window, const MemoryFilter& filter,
                                           bool wholeTexts, std::shared_ptr<Completion>* journaled);
  static constexpr size_t kKeptWindowLimit = 1000;
  // Journals "search", then the window of the matches and their total:
  // substring mode holds the memories containing query under Unicode
  // lower-casing, in name order; words mode holds
  // the memories with at least one of the query's words, best first. Empty
  // query: queryRequired (nothing journaled). Only matches that pass filter
  // count.
  Result<MemoryPage> searchMemoryPage(std::string_view query, SearchMode mode,
                                      const ListWindow& window, const MemoryFilter& filter = {});
  // The counts of types, tags, projects and sources (countFacets) over the
  // memories listMemoryPage (empty query) or searchMemoryPage would find
  // without a filter; journals as they do.
  Result<MemoryFacets> memoryFacets(std::string_view query, SearchMode mode,
                                    const MemoryFilter& filter);
  // The path of the named memory's file (normalised as readMemory does),
  // absolute when the memory directory can be made so; the file may not
  // exist.
  std::string memoryFilePath(std::string_view name) const;
  // createMemory with options: the precondition check, the version of the
  // file it replaces and the write are one step with respect to the
  // service's other writers of that memory. An append journals "append".
  Result<WriteResult> writeMemory(const Memory& m, const WriteOptions& options);
  // writeMemory, journaled the same (one entry), for a client that decides
  // what to do next: a write its precondition refuses (memoryExists,
  // memoryChanged) is reported with the memory as it stands, read without
  // journaling; with nameSimilar a written memory comes with up to
  // kMaxSimilar others scoring kDefaultThreshold against its name and
  // description, then those whose description the new one only adds words
  // to (findDescribedWithin), itself left out. Other failures as writeMemory.
  Result<WriteReport> writeMemoryReported(const Memory& m, const WriteOptions& options,
                                          bool nameSimilar);
  // Removes the memory (keeping its last version), journals "delete", drops
  // its index entry and queues an index build. Returns the file name. Empty
  // name: nameRequired; missing: ENOENT.
  Result<std::string> deleteMemory(std::string_view name);

  // --- Copies left by a file-sync engine (memory/conflict.h).

  // listMemoryPage without the conflict copies of existing files (nor any
  // of SOUL.md); *copies gets those of the memories in the window. A copy
  // whose original is gone stays a memory of its own.
  Result<MemoryPage> listMemoryPageAttached(const ListWindow& window, ConflictCopies* copies,
                                            const MemoryFilter& filter = {});
  // searchMemoryPage likewise.
  Result<MemoryPage> searchMemoryPageAttached(std::string_view query, SearchMode mode,
                                              const ListWindow& window, ConflictCopies* copies,
                                              const MemoryFilter& filter = {});
  // The conflict copies of every file that exists (SOUL.md included), by
  // that file's name; not journaled. Fails when the directory cannot be
  // listed.
  Result<ConflictCopies> allConflictCopies();
  // The conflict copies of the named memory, in name order; not journaled.
  // Empty name: nameRequired; a NUL: EINVAL.
  Result<std::vector<std::string>> conflictCopies(std::string_view name);
  // Settles a memory with its conflict copies as the request says; every
  // text replaced or removed is kept as a version of the memory, then the
  // memory's file is written (keep, merge) and the copies removed. Journals
  // "resolve". No copies: noConflict; an unknown action target (a keep or
  // discard naming a file that is not the memory or one of its copies):
  // badResolve.
  Result<ResolveResult> resolveConflict(const ResolveRequest& request);

  // --- Versions of memories (and of SOUL.md, named "SOUL").

  // The kept versions of the named memory, newest first (also of a deleted
  // one); journals "versions".
  Result<std::vector<MemoryVersion>> memoryVersions(std::string_view name);
  // One version; journals "read". Unknown: ENOENT; not a version id: EINVAL.
  Result<Memory> readMemoryVersion(std::string_view name, std::string_view version);
  // The memories that were deleted and have kept versions (SOUL.md left
  // out), most recently deleted first, each with its newest version (whose
  // id tells when it was deleted). Journals "versions".
  std::vector<DeletedMemory> deletedMemories();
  // Writes a version's bytes back as the memory, exactly (the current text
  // becomes a version in turn), journals "restore", updates its index entry
  // and queues an index build. options.ifMatch and options.ifAbsent apply as
  // in writeMemory, checked in the same step as the write; the rest of
  // options is ignored. Unknown version: ENOENT; not a version id:
  // badVersion.
  Result<WriteResult> restoreMemory(std::string_view name, std::string_view version,
                                    const WriteOptions& options = {});

  // --- The persona file.

  // Journals "read SOUL.md" (unless journal is false: the persona handed to
  // a client that did not ask for it), then reads it; while it does not
  // exist, the default persona. The read never creates it.
  Result<Persona> readPersona(bool journal = true);
  // Replaces the persona body, then journals "update".
  std::error_code updateSoul(std::string_view content);
  // updateSoul under the precondition a memory write has (WriteOptions::
  // ifMatch): SOUL.md must exist with one of the tags ("*": any), else
  // memoryChanged and nothing is written. *tag gets the written text's tag.
  std::error_code updateSoul(std::string_view content,
                             const std::optional<std::vector<std::string>>& ifMatch,
                             std::string* tag);

  // --- Export and import (service/server_port.cpp).

  // Writes a tar archive of SOUL.md and every memory file (by the options,
  // also the versions and the journal) to sink, piece by piece, paths
  // relative to memoryDir, each file with its modification time. sink
  // returns false to refuse more (exportTooLarge). Files that cannot be
  // read are logged and left out. Journals "export" once written. Fails
  // when the directory cannot be listed.
  std::error_code exportArchive(const ExportOptions& options,
                                const std::function<bool(std::string_view)>& sink);
  // Imports the memories of input (memory/import_formats.h): a memory is
  // created when its name is free, unchanged when the same bytes are there,
  // and otherwise renamed, skipped or replaced by options.onConflict; the
  // persona file is never renamed. Each memory written journals "import"
  // (SOUL.md: "update"); the index is rebuilt once after. With dryRun the
  // same report, nothing written or journaled. An input of no known kind:
  // unknownImport.
  Result<ImportReport> importMemories(std::string_view input, const ImportOptions& options);

  // --- Journal.

  // One day of the journal ("" means today); with a machine, the entries
  // of every machine merged in time order. Takes no lock.
  Result<JournalDay> readJournal(std::string_view date);
  // Journals a free-text note.
  void addJournalNote(std::string_view entry);
  // addJournalNote without waiting: the note is queued, and the returned
  // completion completes once it is written.
  std::shared_ptr<Completion> postJournalNote(std::string_view entry);
  // Journals a finished task; with a non-empty saveAs also saves it as a
  // memory (a failed save is not reported), updates its index entry and
  // queues an index build. The saved memory's frontmatter gets origin's
  // non-empty "project" and "source" lines.
  void logTask(std::string_view task, std::string_view result, std::string_view saveAs,
               const WriteOrigin& origin = {});
  // Appends one entry to today's day file and to journal.log, holding mu
  // exclusively across both (entries of concurrent calls share one hold and
  // one write per file). Returns once the entry is written or has failed;
  // never fails from the caller's point of view. The caller must not hold mu.
  void logJournal(std::string_view action, std::string_view target, std::string_view details);
  // logJournal without waiting: the entry is queued (JournalWriter::post)
  // and the returned completion completes once it is written; null when
  // the entry is not due (a page's read).
  std::shared_ptr<Completion> postJournal(std::string_view action, std::string_view target,
                                          std::string_view details);

  // --- Index.

  // Rebuilds the index from the memory files and rewrites index.json,
  // holding mu exclusively for the whole scan and write. While the
  // directory is watched, the entries are instead made from the memories
  // the view holds, sharing their texts: those are taken before mu (the
  // view's lock is never held with it), and entries put in place in the
  // meantime stay as they are. Fails only when the
  // directory cannot be listed; cache and file then stay as they were.
  // Caller must not hold mu.
  std::error_code buildIndex();
  // buildIndex, then journals "rebuild" when it succeeded.
  std::error_code rebuildIndexNow();
  // Ensures an index is installed: the cached one, else index.json, else a
  // build. Caller must not hold mu.
  std::error_code loadIndex();
  // The compact JSON of the installed index with a newline ("null\n" for an
  // absent list), encoded once per installed index and shared.
  Result<std::shared_ptr<const std::string>> encodedIndex();
  // Journals "similar", then findSimilar. Empty q: queryRequired.
  Result<std::optional<std::vector<SimilarMemory>>> similarMemories(std::string_view q,
                                                                    double threshold,
                                                                    std::string_view except = {});
  // Queues a background build (BackgroundBuilder's rules). Never blocks on mu.
  void startIndexBuild();
  // Test hook: blocks until no build is queued or running.
  void waitForIndexBuilds();

  // --- The kept view of the memory files.

  // Starts watching the memory directory (MemoryView), so that list and
  // search stop listing it on every request; with watch false (or where
  // the system cannot watch it) they keep listing it. Changes found to
  // files, by the service or anyone else, reach the index entries. Call
  // once, before serving.
  void startWatching(bool watch);

 private:
  // The lock that serialises the service's writers of one memory file.
  std::mutex& fileLock(std::string_view file);
  // Keeps the current file as a version before it is replaced or removed;
  // a version that cannot be kept is logged and the change goes ahead.
  std::string keepVersionOf(const std::string& file);
  // Keeps the current text of file as a version, then makes change (a
  // write or a removal); when the change fails, that version is dropped
  // again and its error returned. The caller holds fileLock(file).
  std::error_code replaceKeepingVersion(const std::string& file,
                                        const std::function<std::error_code()>& change);
  // Up to three entries scoring at least threshold, best first; nullopt when
  // the index cannot be loaded. The entry of file `except` (if any) is left
  // out before ranking.
  std::optional<std::vector<SimilarMemory>> findSimilar(std::string_view q, double threshold,
                                                        std::string_view except = {});
  // Up to kMaxSimilar entries with a non-empty description whose every word
  // is a word of `description` (so that description only adds words to
  // theirs), in index order, each scored against q; empty when the index
  // cannot be loaded. Not journaled.
  std::vector<SimilarMemory> findDescribedWithin(std::string_view description, std::string_view q);
  // The other memories like the one just written as file (findSimilar, then
  // findDescribedWithin), for writeMemoryReported; not journaled.
  std::vector<SimilarMemory> similarToWritten(const std::string& file, const Memory& m);

  // Brings the index entry of a memory file the service has just written or
  // removed up to date, so that lookups see it before the background build
  // has run: the file is read outside mu, then under mu its entry is put in
  // place (or removed when the file is gone). A file changed again since it
  // was read is left to whoever changed it, or to the next build.
  void refreshIndexEntry(const std::string& file, bool written);
  // Reads again, without mu, the files of entries read too soon after a
  // change to be trusted on their stamp, and puts the entries in place as
  // refreshIndexEntry does: the build that follows then only stats them.
  // Run by the background builder while a queued build waits.
  void settleIndexEntries();
  // importMemories for one memory or for the persona file.
  // importMemories in two passes: what to do with each memory is decided
  // first (reading only), then the writes are made. taken holds the files
  // decided for so far.
  ImportStep planImport(const ImportCandidate& c, ImportConflict onConflict,
                        std::vector<std::string>& taken);
  void writeImports(std::vector<ImportStep>& steps);
  void writeImportedPersona(ImportStep& step);
  void replaceImported(ImportStep& step);
  // Journals an imported memory and refreshes its index entry.
  void recordImported(const ImportStep& step);
  void writeNewImports(const std::vector<ImportStep*>& steps);

  // buildIndex while the view is watched: the entries are made from the
  // memories the view holds, sharing their texts, rather than by reading
  // every file again. mu is taken only after the view has answered.
  std::error_code buildIndexFromView();
  // Records that the entry of file was put in place or removed; the caller
  // holds mu exclusively.
  void noteIndexChange(const std::string& file);

  // Drops the encoded index reply; the caller holds mu exclusively.
  void dropIndexReply();
  // Brings the index entries of files the view found changed up to date
  // (those not already) and queues a build. Caller must not hold mu.
  void indexChangedFiles(const std::vector<std::string>& files);

  JournalWriter journal_;

  // Writers of the same memory file take the same one of these (by hash).
  std::array<std::mutex, 64> fileLocks_;

  // The reply of encodedIndex, dropped by every install. Guarded by
  // indexReplyMu_, which is taken only while holding mu.
  std::mutex indexReplyMu_;
  std::shared_ptr<const std::string> indexReply_;

  // Guarded by mu. While builds from the view run (viewBuilds_ of them),
  // each entry put in place or removed by itself (refreshIndexEntry,
  // settleIndexEntries) is listed with its number in touchSeq_'s sequence:
  // a build keeps those made after it began.
  int viewBuilds_ = 0;
  uint64_t touchSeq_ = 0;
  std::vector<std::pair<uint64_t, std::string>> touched_;

  // After the state its job uses, so that it stops before that goes away.
  BackgroundBuilder builder_;

  // The kept view of the memory files behind list and search; its own lock,
  // never taken together with mu. Its thread queues index builds, so it
  // stops before the builder goes away.
  MemoryView view_;
};

// The person's own browser page reads the memories on the person's behalf,
// not an AI tool's: while a PageRequest lives on a thread, the operations
// that thread calls do not journal their reads (list, search, read,
// versions, similar). Their changes are journaled as always.
class PageRequest {
 public:
  PageRequest();
  ~PageRequest();
  PageRequest(const PageRequest&) = delete;
  PageRequest& operator=(const PageRequest&) = delete;
  // Whether the calling thread serves a page request.
  static bool active();

 private:
  bool outer_;
};

// NewMemoryServer: the service object for memoryDir (machine as for the
// constructor).
std::unique_ptr<MemoryServer> NewMemoryServer(const std::string& memoryDir,
                                              const std::string& machine = "");

}  // namespace tolmere
