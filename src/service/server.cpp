#include "service/server.h"

#include <algorithm>
#include <cerrno>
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
      historyDir(joinPath(memoryDir, kHistoryDirName)),
      journal_(journalDir, mu),
      builder_([this] { (void)buildIndex(); }, kBuildQuiet, kBuildMaxDelay,
               [this] { settleIndexEntries(); }),
      view_(memoryDir) {
  (void)makeDirectories(memoryDir);
  (void)makeDirectories(journalDir);
}

std::unique_ptr<MemoryServer> NewMemoryServer(const std::string& memoryDir) {
  return std::make_unique<MemoryServer>(memoryDir);
}

Result<Memory> MemoryServer::readMemory(std::string_view name) { return readMemory(name, nullptr); }

Result<Memory> MemoryServer::readMemory(std::string_view name, std::string* tag) {
  if (name.empty()) return make_error_code(ServiceErrc::nameRequired);
  Result<Memory> m = readMemoryFile(memoryDir, name, tag);
  if (m) logJournal("read", normaliseMemoryName(name), "Read memory");
  return m;
}

Result<std::string> MemoryServer::createMemory(const Memory& m) {
  Result<WriteResult> r = writeMemory(m, {});
  if (!r) return r.error();
  return std::move(r->file);
}

Result<WriteResult> MemoryServer::writeMemory(const Memory& m, const WriteOptions& options) {
  if (m.name.empty()) return make_error_code(ServiceErrc::nameRequired);
  if (hasNul(m.name)) return errnoError(EINVAL);
  const std::string file = normaliseMemoryName(m.name);
  std::lock_guard lock(fileLock(file));

  const bool conditional = options.append || options.ifMatch || options.ifAbsent;
  Result<std::string> current =
      conditional ? readMemoryBytes(memoryDir, file) : Result<std::string>(errnoError(ENOENT));
  const bool exists = current || !isNotFound(current.error());
  if (conditional) {
    if (options.ifAbsent && exists) return make_error_code(ServiceErrc::memoryExists);
    if (options.ifMatch) {
      const auto& tags = *options.ifMatch;
      const bool any = std::find(tags.begin(), tags.end(), "*") != tags.end();
      if (!current ||
          (!any && std::find(tags.begin(), tags.end(), contentTag(*current)) == tags.end())) {
        return make_error_code(ServiceErrc::memoryChanged);
      }
    }
    // An append needs the current text; one that cannot be read (a
    // directory of that name, no permission) is not overwritten blindly.
    if (options.append && !current && exists) return current.error();
  }
  const std::string text = options.append ? appendMemoryText(file, current ? *current : "", m)
                                          : composeMemoryFile(m.description, m.type, m.content);
  const std::string version = keepVersionOf(file);
  Result<std::string> written = writeMemoryText(memoryDir, file, text);
  if (!written) {
    dropVersion(historyDir, file, version);
    return written.error();
  }
  if (options.append) {
    logJournal("append", file, "Appended to memory: " + m.description);
  } else {
    logJournal("create", file, "Created memory: " + m.description);
  }
  refreshIndexEntry(file, true);
  startIndexBuild();
  return WriteResult{file, conditional ? !exists : false, contentTag(text)};
}

Result<std::string> MemoryServer::deleteMemory(std::string_view name) {
  if (name.empty()) return make_error_code(ServiceErrc::nameRequired);
  if (hasNul(name)) return errnoError(EINVAL);
  const std::string file = normaliseMemoryName(name);
  std::lock_guard lock(fileLock(file));
  const std::string version = keepVersionOf(file);
  Result<std::string> removed = removeMemoryFile(memoryDir, file);
  if (!removed) {
    dropVersion(historyDir, file, version);
    return removed;
  }
  logJournal("delete", file, "Deleted memory");
  refreshIndexEntry(file, false);
  startIndexBuild();
  return removed;
}

Result<std::vector<MemoryVersion>> MemoryServer::memoryVersions(std::string_view name) {
  if (name.empty()) return make_error_code(ServiceErrc::nameRequired);
  if (hasNul(name)) return errnoError(EINVAL);
  const std::string file = normaliseMemoryName(name);
  logJournal("versions", file, "Listed versions");
  return listVersions(historyDir, file);
}

Result<Memory> MemoryServer::readMemoryVersion(std::string_view name, std::string_view version) {
  if (name.empty()) return make_error_code(ServiceErrc::nameRequired);
  if (hasNul(name)) return errnoError(EINVAL);
  if (!isVersionId(version)) return make_error_code(ServiceErrc::badVersion);
  const std::string file = normaliseMemoryName(name);
  Result<Memory> m = readVersion(historyDir, file, version);
  if (m) logJournal("read", file, "Read version " + std::string(version));
  return m;
}

Result<std::string> MemoryServer::restoreMemory(std::string_view name, std::string_view version) {
  if (name.empty()) return make_error_code(ServiceErrc::nameRequired);
  if (hasNul(name)) return errnoError(EINVAL);
  if (!isVersionId(version)) return make_error_code(ServiceErrc::badVersion);
  const std::string file = normaliseMemoryName(name);
  const Result<std::string> bytes = readVersionBytes(historyDir, file, version);
  if (!bytes) return bytes.error();
  std::lock_guard lock(fileLock(file));
  const std::string kept = keepVersionOf(file);
  Result<std::string> written = writeMemoryText(memoryDir, file, *bytes);
  if (!written) {
    dropVersion(historyDir, file, kept);
    return written;
  }
  logJournal("restore", file, "Restored version " + std::string(version));
  refreshIndexEntry(file, true);
  startIndexBuild();
  return written;
}

std::mutex& MemoryServer::fileLock(std::string_view file) {
  return fileLocks_[std::hash<std::string_view>{}(file) % fileLocks_.size()];
}

std::string MemoryServer::keepVersionOf(const std::string& file) {
  Result<std::string> version = keepVersion(historyDir, memoryDir, file, historyLimit);
  if (!version) {
    logLine("Failed to keep a version of " + joinPath(memoryDir, file) + ": " +
            version.error().message());
    return "";
  }
  return *version;
}

Result<Memory> MemoryServer::readSoul() {
  logJournal("read", kSoulFileName, "Read soul file");
  return readSoulFile(soulFile);
}

std::error_code MemoryServer::updateSoul(std::string_view content) {
  const std::string file(kSoulFileName);
  std::lock_guard lock(fileLock(file));
  const std::string version = keepVersionOf(file);
  if (const std::error_code ec = writeSoulFile(soulFile, content)) {
    dropVersion(historyDir, file, version);
    return ec;
  }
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
  if (!hasNul(saveAs)) {
    const std::string file = normaliseMemoryName(saveAs);
    std::lock_guard lock(fileLock(file));
    const std::string version = keepVersionOf(file);
    if (writeMemoryText(memoryDir, file,
                        composeMemoryFile(description, "auto", taskMemoryText(task, result)))) {
      refreshIndexEntry(file, true);
    } else {
      dropVersion(historyDir, file, version);
    }
  }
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
  view_.refresh();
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

void MemoryServer::startWatching(bool watch) {
  view_.start(watch, [this](const std::vector<std::string>& files) { indexChangedFiles(files); });
}

void MemoryServer::indexChangedFiles(const std::vector<std::string>& files) {
  bool stale = false;
  for (const std::string& file : files) {
    if (isUnindexedFile(file)) continue;
    const Result<FileStamp> stamp = statStamp(joinPath(memoryDir, file));
    bool current;
    {
      std::shared_lock lock(mu);
      // Before the first index is in place, the build reads every file.
      if (!indexLoaded) {
        stale = true;
        break;
      }
      const IndexSlot* slot = indexCache.find(file);
      current = slot ? (stamp && *stamp == slot->stamp) : !stamp;
    }
    if (current) continue;
    refreshIndexEntry(file, static_cast<bool>(stamp));
    stale = true;
  }
  if (stale) startIndexBuild();
}

void MemoryServer::waitForIndexBuilds() { builder_.waitIdle(); }

}  // namespace tolmere
