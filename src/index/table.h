// The installed index as the service keeps it: entries in file-name order,
// each with the stamp of the file it was read from, and a vocabulary of all their keywords against
// which a query is matched once instead of once per entry. Not synchronised: the service guards a
// table with its lock (exclusive for changes, shared for reads).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "index/index.h"
#include "index/similarity.h"

namespace tolmere {

// One entry with what the table keeps beside it. Its texts share one
// buffer, or are those of a memory the service already holds (source), and
// its keywords are ids into the table's vocabulary: a large index holds one
// slot per memory, and one string each would cost several times their
// bytes.
struct IndexSlot {
  // The parts of text, in this order.
  enum Part {
    kFile,
    kName,
    kDescription,
    kType,
    kModTime,
    kSummary,
    kLowerName,
    kLowerDescription
  };
  static constexpr int kParts = kLowerDescription + 1;

  // The memory's file name: the table's order.
  std::string_view file() const { return part(kFile); }
  std::string_view name() const { return source ? source->name : part(kName); }
  std::string_view description() const { return source ? source->description : part(kDescription); }
  std::string_view type() const { return source ? source->type : part(kType); }
  std::string_view modTime() const { return source ? source->modTime : part(kModTime); }
  std::string summary() const {
    std::string out;
    summaryInto(out);
    return out;
  }
  // summary() put in out (its room reused).
  void summaryInto(std::string& out) const {
    if (source) {
      tolmere::summaryInto(out, source->content);
    } else {
      out.assign(part(kSummary));
    }
  }
  std::string_view part(Part p) const {
    const size_t begin = p == kFile ? 0 : ends[p - 1];
    return std::string_view(text).substr(begin, ends[p] - begin);
  }

  // The memory whose name, description, type, mod_time and content (for
  // the summary) the entry is made of, shared with its other holders; null
  // when those parts are in text.
  std::shared_ptr<const Memory> source;
  // The parts one after another, each ending at ends[part]. The lowered
  // name and description are kept only where they differ and cannot be had
  // in place (empty otherwise): not when the name is its own lowered form,
  // nor when the description is ASCII (matched with lowerContains).
  std::string text;
  std::array<uint32_t, kParts> ends{};
  FileStamp stamp;
  // Whether stamp alone tells that the file still holds what was read: its
  // change time lay safely before the read (see isSettled).
  bool trusted = false;
  bool nameIsLowered = false;
  bool descriptionIsAscii = false;
  // False: the entry's keywords are null.
  bool hasKeywords = false;
  // Scoring: textSignature of the lowered name and description, and the
  // vocabulary ids of the keywords in their order (set by the table).
  uint64_t nameSig = 0;
  uint64_t descriptionSig = 0;
  std::vector<uint32_t> keywordIds;
  // The keywords until the table gives them ids, then null.
  std::unique_ptr<KeywordList> pendingKeywords;
};

// The slot for entry e of file `file` (signatures derived, lowered copies
// kept where needed).
IndexSlot makeIndexSlot(std::string file, MemoryIndex e, const FileStamp& stamp, bool trusted);
// The slot of memory m, read from its file with that stamp, sharing m's
// texts (the file is m's name with ".md"). Not trusted: the reader of m
// vouches for it.
IndexSlot makeSharedIndexSlot(std::shared_ptr<const Memory> m, const FileStamp& stamp);
// The lowered name and description of a slot's entry.
std::string_view loweredName(const IndexSlot& s);
std::string loweredDescription(const IndexSlot& s);

class IndexTable {
 public:
  IndexTable();
  ~IndexTable();
  IndexTable(IndexTable&&) noexcept;
  IndexTable& operator=(IndexTable&&) noexcept;

  // An absent list (nothing installed yet, or an index.json holding null)
  // encodes as null and scores nothing.
  bool absent() const { return absent_; }
  size_t size() const { return slots_.size(); }
  const IndexSlot& slot(size_t i) const { return *slots_[i]; }
  // The entry of slot i as index.json holds it (lowered copies not derived).
  MemoryIndex entry(size_t i) const;
  // Whether the slots are in strictly ascending file-name order (an
  // index.json edited by hand need not be).
  bool ordered() const { return ordered_; }

  // Replaces the whole list by entries decoded from index.json, in their
  // order; none is trusted, so the next build reads every file again.
  void install(std::optional<std::vector<MemoryIndex>> list);
  // Replaces the list by one slot per file of `files` (ascending, the
  // files to index): a file whose slot is trusted and whose stamp (statFile)
  // is unchanged keeps its slot; every other one is read anew (readFile;
  // nullopt leaves the file out).
  using StampReader = std::function<Result<FileStamp>(const std::string& file)>;
  using SlotReader = std::function<std::optional<IndexSlot>(const std::string& file)>;
  void rebuild(const std::vector<std::string>& files, const StampReader& statFile,
               const SlotReader& readFile);

  // A memory read elsewhere and the stamp of its file as read.
  struct SharedMemory {
    std::shared_ptr<const Memory> memory;
    FileStamp stamp;
  };
  // Replaces the list by one slot per memory at(0) ... at(count - 1)
  // (ascending by file name) whose file is `indexed`, sharing their texts:
  // a slot that already shares that very memory stays as it is. The slots
  // of the files in `keep` stay as the table has them, and a file of keep
  // that has no slot gets none.
  void rebuildShared(size_t count, const std::function<SharedMemory(size_t)>& at,
                     const std::function<bool(std::string_view file)>& indexed,
                     const std::vector<std::string>& keep);

  // Puts the slot in its place by file name, replacing the slot of that
  // file; an absent list becomes a list. O(log n) to find the place plus a
  // move of the slot pointers after it.
  void upsert(IndexSlot slot);
  // Removes the slot of that file, if any.
  void remove(std::string_view file);
  // The slot of that file; null when there is none.
  const IndexSlot* find(std::string_view file) const;

  // The list as JSON, compact or in index.json's layout ("null" when absent).
  std::string encode(bool indented) const;
  // index.json's text (encode(true)) handed to sink in pieces of about 64
  // KiB, so that the text of a large index is never held whole.
  void writeIndexJson(const ChunkSink& sink) const;

  // Up to kMaxSimilar entries scoring at least threshold against q, best
  // first (the exchange ordering): exactly what scoreEntry over every entry
  // in order gives. The slot of file `except` (if any) and the conflict
  // copies a sync engine leaves (isSyncConflictName) take no part.
  std::vector<SimilarMemory> rank(const SimilarityQuery& q, double threshold,
                                  std::string_view except = {}) const;
  // Up to limit entries with a non-empty description whose every word is a
  // word of loweredText (words: fields between whitespace, cut at prose
  // punctuation), in index order, each scored against q as rank scores.
  std::vector<SimilarMemory> describedWithin(std::string_view loweredText, const SimilarityQuery& q,
                                             size_t limit) const;

 private:
  class Keywords;

  // Gives the slot's pending keywords their ids.
  void adopt(IndexSlot& s);
  // The keywords of a slot, in their order.
  void keywordsOf(const IndexSlot& s, std::vector<std::string_view>& out) const;
  void release(const IndexSlot& s);
  size_t lowerBound(std::string_view file) const;

  std::vector<std::unique_ptr<IndexSlot>> slots_;
  bool absent_ = true;
  // Slots in strictly ascending file-name order (an index.json edited by
  // hand need not be).
  bool ordered_ = true;
  std::unique_ptr<Keywords> vocabulary_;
};

}  // namespace tolmere
