#include "service/server.h"

#include <chrono>
#include <shared_mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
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

}  // namespace

MemoryServer::MemoryServer(std::string dir)
    : memoryDir(std::move(dir)),
      journalDir(joinPath(memoryDir, "journal")),
      soulFile(joinPath(memoryDir, kSoulFileName)),
      indexPath(joinPath(memoryDir, "index.json")),
      journal_(journalDir, mu),
      builder_([this] { (void)buildIndex(); }, kBuildQuiet, kBuildMaxDelay,
               [this] { settleIndexEntries(); }) {
  (void)makeDirectories(memoryDir);
  (void)makeDirectories(journalDir);
}

std::unique_ptr<MemoryServer> NewMemoryServer(const std::string& memoryDir) {
  return std::make_unique<MemoryServer>(memoryDir);
}

std::error_code MemoryServer::listMemories(const MemoryVisitor& visit) {
  logJournal("list", "memories", "Listed all memories");
  return forEachMemory(memoryDir, visit, [](const std::string& path, const std::error_code& ec) {
    logLine("Error parsing " + path + ": " + ec.message());
  });
}

Result<Memory> MemoryServer::readMemory(std::string_view name) {
  if (name.empty()) return make_error_code(ServiceErrc::nameRequired);
  Result<Memory> m = readMemoryFile(memoryDir, name);
  if (m) logJournal("read", normaliseMemoryName(name), "Read memory");
  return m;
}

std::error_code MemoryServer::searchMemories(std::string_view query, const MemoryVisitor& visit) {
  if (query.empty()) return ServiceErrc::queryRequired;
  logJournal("search", query, "Searched memories");
  return searchMemoryFiles(memoryDir, toLower(query), visit);
}

Result<std::string> MemoryServer::createMemory(const Memory& m) {
  if (m.name.empty()) return make_error_code(ServiceErrc::nameRequired);
  Result<std::string> file = writeMemoryFile(memoryDir, m);
  if (!file) return file;
  logJournal("create", *file, "Created memory: " + m.description);
  refreshIndexEntry(*file, true);
  startIndexBuild();
  return file;
}

Result<std::string> MemoryServer::deleteMemory(std::string_view name) {
  if (name.empty()) return make_error_code(ServiceErrc::nameRequired);
  Result<std::string> file = removeMemoryFile(memoryDir, name);
  if (!file) return file;
  logJournal("delete", *file, "Deleted memory");
  refreshIndexEntry(*file, false);
  startIndexBuild();
  return file;
}

Result<Memory> MemoryServer::readSoul() {
  logJournal("read", kSoulFileName, "Read soul file");
  return readSoulFile(soulFile);
}

std::error_code MemoryServer::updateSoul(std::string_view content) {
  if (const std::error_code ec = writeSoulFile(soulFile, content)) return ec;
  logJournal("update", kSoulFileName, "Updated soul file");
  return {};
}

Result<JournalDay> MemoryServer::readJournal(std::string_view date) {
  JournalDay day{date.empty() ? formatDate(now()) : std::string(date), ""};
  Result<std::string> text = readJournalDay(journalDir, day.date);
  if (text) {
    day.content = std::move(*text);
  } else if (isNotFound(text.error())) {
    day.content = emptyJournalDay(day.date);
  } else {
    return text.error();
  }
  return day;
}

void MemoryServer::addJournalNote(std::string_view entry) { logJournal("note", "journal", entry); }

void MemoryServer::logTask(std::string_view task, std::string_view result,
                           std::string_view saveAs) {
  logJournal("complete", task, result);
  if (saveAs.empty()) return;
  // The save is secondary: a failed write is not reported, and the index is
  // rebuilt either way.
  std::string description = "Auto-saved: ";
  description.append(task);
  const Result<std::string> file = writeMemoryText(
      memoryDir, saveAs, composeMemoryFile(description, "auto", taskMemoryText(task, result)));
  if (file) refreshIndexEntry(*file, true);
  startIndexBuild();
}

void MemoryServer::logJournal(std::string_view action, std::string_view target,
                              std::string_view details) {
  journal_.append(action, target, details);
}

std::error_code MemoryServer::buildIndex() {
  // The whole build, from the listing to index.json, holds mu exclusively:
  // journal writes, index readers and other builds wait for it.
  std::unique_lock lock(mu);
  if (const std::error_code ec = rebuildIndex(memoryDir, indexPath, indexCache)) return ec;
  indexLoaded = true;
  dropIndexReply();
  return {};
}

std::error_code MemoryServer::rebuildIndexNow() {
  if (const std::error_code ec = buildIndex()) return ec;
  logJournal("rebuild", "index", "Rebuilt memory index");
  return {};
}

std::error_code MemoryServer::loadIndex() {
  {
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
  if (const std::error_code ec = loadIndex()) return ec;
  std::shared_lock lock(mu);
  std::lock_guard reply(indexReplyMu_);
  if (!indexReply_) {
    std::string body = indexCache.encode(false);
    body.push_back('\n');
    indexReply_ = std::make_shared<const std::string>(std::move(body));
  }
  return indexReply_;
}

std::optional<std::vector<SimilarMemory>> MemoryServer::findSimilar(std::string_view q,
                                                                    double threshold,
                                                                    std::string_view except) {
  if (loadIndex()) return std::nullopt;
  const SimilarityQuery query = prepareQuery(q);
  std::shared_lock lock(mu);
  return indexCache.rank(query, threshold, except);
}

std::vector<SimilarMemory> MemoryServer::findDescribedWithin(std::string_view description,
                                                             std::string_view q) {
  if (loadIndex()) return {};
  const std::string lowered = toLower(description);
  const SimilarityQuery query = prepareQuery(q);
  std::shared_lock lock(mu);
  return indexCache.describedWithin(lowered, query, kMaxSimilar);
}

void MemoryServer::refreshIndexEntry(const std::string& file, bool written) {
  if (isUnindexedFile(file) || loadIndex()) return;
  std::optional<IndexSlot> slot = written ? readIndexSlot(memoryDir, file) : std::nullopt;
  std::unique_lock lock(mu);
  const Result<FileStamp> current = statStamp(joinPath(memoryDir, file));
  if (!current) {
    if (!isNotFound(current.error())) return;
    indexCache.remove(file);
  } else if (slot && slot->stamp == *current) {
    indexCache.upsert(std::move(*slot));
  } else {
    return;
  }
  dropIndexReply();
}

void MemoryServer::settleIndexEntries() {
  std::vector<std::string> files;
  {
    std::shared_lock lock(mu);
    // Out of order (an index.json edited by hand), each put would search the
    // whole list; the build reads them all anyway.
    if (!indexLoaded || !indexCache.ordered()) return;
    for (size_t i = 0; i < indexCache.size(); ++i) {
      if (!indexCache.slot(i).trusted) files.push_back(indexCache.slot(i).file);
    }
  }
  std::vector<IndexSlot> settled;
  for (const std::string& file : files) {
    std::optional<IndexSlot> slot = readIndexSlot(memoryDir, file);
    if (slot && slot->trusted) settled.push_back(std::move(*slot));
  }
  if (settled.empty()) return;
  std::unique_lock lock(mu);
  for (IndexSlot& slot : settled) {
    const Result<FileStamp> current = statStamp(joinPath(memoryDir, slot.file));
    if (current && *current == slot.stamp) indexCache.upsert(std::move(slot));
  }
  dropIndexReply();
}

void MemoryServer::dropIndexReply() {
  std::lock_guard reply(indexReplyMu_);
  indexReply_.reset();
}

Result<std::optional<std::vector<SimilarMemory>>> MemoryServer::similarMemories(
    std::string_view q, double threshold, std::string_view except) {
  if (q.empty()) return make_error_code(ServiceErrc::queryRequired);
  logJournal("similar", q, "Checked for similar memories");
  return findSimilar(q, threshold, except);
}

void MemoryServer::startIndexBuild() { builder_.trigger(); }

void MemoryServer::waitForIndexBuilds() { builder_.waitIdle(); }

}  // namespace tolmere
