#include "memory/cache.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace tolmere {

namespace {

std::string encodeMemory(const Memory& m) {
  std::string out;
  JsonWriter w(out);
  writeMemoryJson(w, m);
  return out;
}

}  // namespace

CachedMemory::CachedMemory(Memory m, const FileStamp& st)
    : memory(std::move(m)),
      stamp(st),
      ascii_(isAscii(memory.name) && isAscii(memory.description) && isAscii(memory.content)) {}

std::string CachedMemory::json() const { return encodeMemory(memory); }

size_t CachedMemory::jsonBytesHint() const {
  // The members' keys and quotes, the texts, and a little room for escapes.
  return 128 + memory.name.size() + memory.description.size() + memory.type.size() +
         memory.modTime.size() + memory.content.size() + memory.content.size() / 32;
}

// Content over this size is searched in place, so its word table need not
// hold its lowered copy past the part whose words are counted.
constexpr size_t kInPlaceBytes = 1 << 20;
static_assert(kInPlaceBytes >= kMaxIndexedBytes);

const WordTable& CachedMemory::words() const {
  std::call_once(wordsOnce_, [this] {
    const std::string_view content = memory.content.size() > kInPlaceBytes
                                         ? std::string_view(memory.content).substr(0, kInPlaceBytes)
                                         : std::string_view(memory.content);
    words_ = std::make_unique<const WordTable>(memory.name, memory.description, content);
  });
  return *words_;
}

bool CachedMemory::containsLowered(std::string_view q) const {
  if (ascii_ || memory.content.size() > kInPlaceBytes) {
    return lowerContains(memory.name, q) || lowerContains(memory.description, q) ||
           lowerContains(memory.content, q);
  }
  std::call_once(loweredOnce_, [this] {
    lowered_ = std::make_unique<const Lowered>(
        Lowered{toLower(memory.name), toLower(memory.description), toLower(memory.content)});
  });
  return lowered_->name.find(q) != std::string::npos ||
         lowered_->description.find(q) != std::string::npos ||
         lowered_->content.find(q) != std::string::npos;
}

size_t CachedMemory::bytes() const {
  const size_t text = memory.name.size() + memory.description.size() + memory.type.size() +
                      memory.content.size() + memory.modTime.size();
  // The memory, its JSON (about its size), and the word table (the lowered
  // text and its entries, about twice the text).
  return sizeof(*this) + 4 * text + 256;
}

Result<std::vector<CachedMemoryPtr>> MemoryCache::scan(const std::string& dir,
                                                       const ParseErrorSink& onError) {
  const timespec started = realtimeNow();
  Result<std::vector<std::string>> names = listMarkdownFiles(dir);
  if (!names) return names.error();
  names->erase(std::remove(names->begin(), names->end(), kSoulFileName), names->end());

  const size_t n = names->size();
  std::vector<std::string> paths(n);
  std::vector<Result<FileStamp>> stamps;
  stamps.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    paths[i] = joinPath(dir, (*names)[i]);
    stamps.push_back(statStamp(paths[i]));
  }

  std::vector<CachedMemoryPtr> found(n);
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < n; ++i) {
      if (!stamps[i]) continue;
      const auto it = entries_.find((*names)[i]);
      if (it != entries_.end() && it->second->stamp == *stamps[i]) found[i] = it->second;
    }
  }

  // Files without a valid copy are read outside the lock.
  std::vector<size_t> fresh;
  std::vector<size_t> stale;
  for (size_t i = 0; i < n; ++i) {
    if (found[i]) continue;
    stale.push_back(i);
    FileStamp stamp;
    Result<Memory> m = parseMemoryFile(paths[i], &stamp);
    if (!m) {
      if (onError) onError(paths[i], m.error());
      continue;
    }
    found[i] = std::make_shared<const CachedMemory>(std::move(*m), stamp);
    if ((limits_.keepUnsettled || isSettled(stamp, started)) &&
        static_cast<size_t>(stamp.size) <= limits_.maxFileBytes)
      fresh.push_back(i);
  }

  std::lock_guard lock(mu_);
  auto drop = [&](decltype(entries_)::iterator it) {
    bytes_ -= it->second->bytes();
    return entries_.erase(it);
  };
  for (const size_t i : stale) {
    if (const auto it = entries_.find((*names)[i]); it != entries_.end()) drop(it);
  }
  size_t added = 0;
  for (const size_t i : fresh) {
    const size_t b = found[i]->bytes();
    if (bytes_ + b > limits_.maxTotalBytes) continue;
    if (entries_.emplace((*names)[i], found[i]).second) {
      bytes_ += b;
      ++added;
    }
  }
  // Copies of files this scan did not list go. Every listed file has at
  // most one copy, so more copies than listed files with one means some
  // are of unlisted files.
  const size_t listedKept = n - stale.size() + added;
  if (entries_.size() > listedKept) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = std::binary_search(names->begin(), names->end(), it->first) ? std::next(it) : drop(it);
    }
  }

  std::vector<CachedMemoryPtr> memories;
  memories.reserve(n);
  for (CachedMemoryPtr& m : found) {
    if (m) memories.push_back(std::move(m));
  }
  return memories;
}

size_t MemoryCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t MemoryCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tolmere
