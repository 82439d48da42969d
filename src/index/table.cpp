/*
 * Keeps one slot per indexed file, writes the slots as JSON and scores them against a query. A
 * slot is packed with its keywords still as strings; adopt swaps these for ids in a vocabulary
 * that all slots share and that counts uses, so a slot leaving the table has to hand its ids back
 * through release. Rebuilds walk the old slots beside the sorted new files and carry over those
 * that still hold, which works only while ordered_ is true; otherwise that walk is skipped and
 * lookups scan linearly. For queries of up to 64 words, rank matches each distinct keyword once
 * and combines the resulting bit masks per slot.
 */
#include "index/table.h"

#include <algorithm>
#include <bit>

#include "base/json.h"
#include "base/text.h"
#include "index/vocabulary.h"
#include "memory/conflict.h"

namespace tolmere {

namespace {

// Size at which writeIndexJson hands its buffer on. It is a threshold and not a maximum: the check
// comes after a whole entry, so a piece can run over by the length of that entry.
constexpr size_t kPiece = 64 * 1024;

}  // namespace

namespace {

// Fills the signatures, the lowering flags and the text of s: file, then
// the texts of the entry (left empty when s has a source), then the lowered
// copies it needs.
void packSlot(IndexSlot& s, std::string_view file, std::string_view name,
              std::string_view description, std::string_view type, std::string_view modTime,
              std::string_view summary) {
  const std::string lowerName = toLower(name);
  const std::string lowerDescription = toLower(description);
  // Decides whether a lowered copy is stored: a name equal to its lowered form serves as its own
  // copy, and loweredName relies on this flag to pick the right part.
  s.nameIsLowered = lowerName == name;
  s.descriptionIsAscii = isAscii(description);
  s.nameSig = textSignature(lowerName);
  s.descriptionSig = textSignature(lowerDescription);
  const std::string_view none;
  // Reads s.source, so a caller that shares a memory must set it before packing; otherwise the
  // texts would be copied into the slot as well.
  const bool own = !s.source;
  // The order must be that of IndexSlot::Part, since part() finds a text by its position alone.
  const std::array<std::string_view, IndexSlot::kParts> parts = {
      file,
      own ? name : none,
      own ? description : none,
      own ? type : none,
      own ? modTime : none,
      own ? summary : none,
      s.nameIsLowered ? none : std::string_view(lowerName),
      s.descriptionIsAscii ? none : std::string_view(lowerDescription)};
  // Summing the sizes first lets the buffer be allocated once for all parts.
  size_t bytes = 0;
  for (const std::string_view p : parts) bytes += p.size();
  s.text.clear();
  s.text.reserve(bytes);
  // An empty part ends where the one before it ends. For file "Ab.md", name "Ab", description "x"
  // and no type, time or summary, the ends are 5, 7, 8, 8, 8, 8, then 10 for the lowered name "ab"
  // and 10 again for the unneeded lowered description.
  for (size_t i = 0; i < parts.size(); ++i) {
    s.text.append(parts[i]);
    s.ends[i] = static_cast<uint32_t>(s.text.size());
  }
}

}  // namespace

// The keywords stay strings here because ids exist only within a table; they wait in
// pendingKeywords until adopt. A missing list and an empty one differ: only the missing one leaves
// hasKeywords false.
IndexSlot makeIndexSlot(std::string file, MemoryIndex e, const FileStamp& stamp, bool trusted) {
  IndexSlot s;
  packSlot(s, file, e.name, e.description, e.type, e.modTime, e.summary);
  s.stamp = stamp;
  s.trusted = trusted;
  s.hasKeywords = e.keywords.has_value();
  if (e.keywords) s.pendingKeywords = std::make_unique<KeywordList>(std::move(*e.keywords));
  return s;
}

IndexSlot makeSharedIndexSlot(std::shared_ptr<const Memory> m, const FileStamp& stamp) {
  IndexSlot s;
  s.source = std::move(m);
  const Memory& source = *s.source;
  // Type, time and summary are passed empty because the slot's accessors read them from source.
  // Only the file name and any lowered copies end up in text.
  packSlot(s, source.name + ".md", source.name, source.description, {}, {}, {});
  s.stamp = stamp;
  s.hasKeywords = true;
  s.pendingKeywords = std::make_unique<KeywordList>(memoryKeywords(source));
  return s;
}

// The view points into the slot or its shared memory, so it is valid only as long as the slot
// stays in place and unchanged.
std::string_view loweredName(const IndexSlot& s) {
  return s.nameIsLowered ? s.name() : s.part(IndexSlot::kLowerName);
}

// Returns a string by value because an ASCII description has no stored lowered copy and is lowered
// anew on each call.
std::string loweredDescription(const IndexSlot& s) {
  return s.descriptionIsAscii ? toLower(s.description())
                              : std::string(s.part(IndexSlot::kLowerDescription));
}

// The distinct keywords of the table's entries (a Vocabulary), each with
// its signature.
class IndexTable::Keywords {
 public:
  // Adds one use of the word and returns its id. Each call needs a matching release, also when one
  // entry lists the same word twice.
  uint32_t acquire(std::string_view word) {
    const size_t before = words_.idLimit();
    const uint32_t id = words_.acquire(word);
    // A count of one means the id has just come into use. If idLimit grew, sigs_ needs a new
    // element; if not, an existing id was taken up and its old signature may belong to another
    // word, so it is overwritten in both cases.
    if (words_.uses(id) == 1) {
      if (words_.idLimit() > before) sigs_.push_back(0);
      sigs_[id] = textSignature(word);
    }
    return id;
  }

  std::string_view word(uint32_t id) const { return words_.word(id); }

  void release(uint32_t id) { words_.release(id); }

  // Per word id, the set of query words (bit i for word i) that the word
  // contains or is contained in. Only the longer of the two can contain the
  // other, and only when the signature allows it.
  std::vector<uint64_t> match(const SimilarityQuery& q) const {
    // Sized by the id limit, not by the number of words in use, so that a slot's keyword id can
    // index the result directly.
    std::vector<uint64_t> masks(words_.idLimit(), 0);
    for (size_t id = 0; id < masks.size(); ++id) {
      // An id without uses has no current word to match; its mask stays 0.
      if (words_.uses(static_cast<uint32_t>(id)) == 0) continue;
      const std::string_view k = words_.word(static_cast<uint32_t>(id));
      const uint64_t ks = sigs_[id];
      uint64_t m = 0;
      for (size_t i = 0; i < q.words.size(); ++i) {
        const std::string_view w = q.words[i];
        const uint64_t ws = q.wordSigs[i];
        // The signature test asks whether every bit of the shorter text is also set in the longer
        // one, which rules out most of the costly searches. Words of equal length pass both length
        // tests.
        const bool found = (k.size() >= w.size() && (ws & ~ks) == 0 && textContains(k, w)) ||
                           (k.size() <= w.size() && (ks & ~ws) == 0 && textContains(w, k));
        // The shift needs i below 64, which rank ensures by calling match only for queries of at
        // most 64 words. With query words "go" and "lang", the keyword "golang" gets bits 0 and 1,
        // so its mask is 3.
        if (found) m |= uint64_t{1} << i;
      }
      masks[id] = m;
    }
    return masks;
  }

 private:
  Vocabulary words_;
  // Kept as long as words_.idLimit(), so that match can index it by any id.
  std::vector<uint64_t> sigs_;  // by id
};

IndexTable::IndexTable() : vocabulary_(std::make_unique<Keywords>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Keywords
// type to destroy it, and the header only declares that type.
IndexTable::~IndexTable() = default;
IndexTable::IndexTable(IndexTable&&) noexcept = default;
IndexTable& IndexTable::operator=(IndexTable&&) noexcept = default;

// Does nothing for a slot whose keywords already have ids, so a repeated call takes no second use.
// Dropping the strings at the end marks the slot as adopted.
void IndexTable::adopt(IndexSlot& s) {
  if (!s.pendingKeywords) return;
  s.keywordIds.clear();
  s.keywordIds.reserve(s.pendingKeywords->size());
  for (const std::string_view k : *s.pendingKeywords)
    s.keywordIds.push_back(vocabulary_->acquire(k));
  s.pendingKeywords.reset();
}

MemoryIndex IndexTable::entry(size_t i) const {
  const IndexSlot& s = *slots_[i];
  MemoryIndex e;
  e.name = s.name();
  e.description = s.description();
  e.type = s.type();
  // Keeps null apart from an empty list: a slot with hasKeywords set and no ids yields a list with
  // no elements.
  if (s.hasKeywords) {
    e.keywords.emplace();
    for (const uint32_t id : s.keywordIds) e.keywords->push_back(vocabulary_->word(id));
  }
  e.modTime = s.modTime();
  e.summary = s.summary();
  return e;
}

// Leaves keywordIds as they are, so it must run just once per slot, right before the slot is
// dropped. A second call would take away uses that belong to other slots.
void IndexTable::release(const IndexSlot& s) {
  for (const uint32_t id : s.keywordIds) vocabulary_->release(id);
}

void IndexTable::install(std::optional<std::vector<MemoryIndex>> list) {
  // The ids go back before the slots are cleared, since the slots hold the only record of which
  // words they use.
  for (const auto& s : slots_) release(*s);
  slots_.clear();
  absent_ = !list;
  ordered_ = true;
  if (!list) return;
  slots_.reserve(list->size());
  for (MemoryIndex& e : *list) {
    // Built before e is moved from in the next statement.
    std::string file = e.name + ".md";
    auto s = std::make_unique<IndexSlot>(makeIndexSlot(std::move(file), std::move(e), {}, false));
    adopt(*s);
    // Equal names also clear the flag: the order has to be strict for the binary search and the
    // paired walks to find one slot per file.
    if (!slots_.empty() && !(slots_.back()->file() < s->file())) ordered_ = false;
    slots_.push_back(std::move(s));
  }
}

void IndexTable::rebuild(const std::vector<std::string>& files, const StampReader& statFile,
                         const SlotReader& readFile) {
  std::vector<std::unique_ptr<IndexSlot>> next;
  next.reserve(files.size());
  // Both lists ascend, so one walk pairs each file with its slot.
  size_t old = ordered_ ? 0 : slots_.size();
  // With old slots a.md and c.md and files b.md and c.md, b.md passes over a.md and is read anew,
  // c.md takes its old slot, and a.md is left for the release loop at the end.
  for (const std::string& file : files) {
    while (old < slots_.size() && slots_[old]->file() < file) ++old;
    std::unique_ptr<IndexSlot> mine;
    if (old < slots_.size() && slots_[old]->file() == file) mine = std::move(slots_[old++]);
    // An untrusted slot is read again even if its stamp is unchanged. A failed stat also falls
    // through to the read, which then decides whether the file stays in the index.
    if (mine && mine->trusted) {
      const Result<FileStamp> stamp = statFile(file);
      if (stamp && *stamp == mine->stamp) {
        next.push_back(std::move(mine));
        continue;
      }
    }
    // The old slot is given up before the read, so a file that readFile rejects loses its entry.
    if (mine) release(*mine);
    std::optional<IndexSlot> fresh = readFile(file);
    if (!fresh) continue;
    next.push_back(std::make_unique<IndexSlot>(std::move(*fresh)));
    adopt(*next.back());
  }
  // Slots carried over or already released were moved out and are null here. What remains are
  // files no longer listed, or the whole old list when it was not ordered.
  for (const auto& s : slots_) {
    if (s) release(*s);
  }
  slots_ = std::move(next);
  absent_ = false;
  ordered_ = true;
}

void IndexTable::rebuildShared(size_t count, const std::function<SharedMemory(size_t)>& at,
                               const std::function<bool(std::string_view file)>& indexed,
                               const std::vector<std::string>& keep) {
  // The slots of kept files come out first, by file name.
  std::vector<std::unique_ptr<IndexSlot>> kept;
  std::vector<std::string_view> keptFiles(keep.begin(), keep.end());
  std::sort(keptFiles.begin(), keptFiles.end());
  // Duplicates must go: a file found twice would have its slot moved out twice, and the second
  // move would put a null pointer into kept.
  keptFiles.erase(std::unique(keptFiles.begin(), keptFiles.end()), keptFiles.end());
  if (!keptFiles.empty()) {
    std::vector<size_t> at;
    for (const std::string_view file : keptFiles) {
      const size_t i = lowerBound(file);
      if (i < slots_.size() && slots_[i]->file() == file) at.push_back(i);
    }
    // Taken out only once all are found: the search reads every slot.
    for (const size_t i : at) kept.push_back(std::move(slots_[i]));
    // Closes the gaps, because the walk below reads the file name of each slot it reaches without
    // a null check.
    std::erase(slots_, nullptr);
  }
  const auto isKept = [&](std::string_view file) {
    return std::binary_search(keptFiles.begin(), keptFiles.end(), file);
  };
  std::vector<std::unique_ptr<IndexSlot>> next;
  next.reserve(count + kept.size());
  auto keptAt = kept.begin();
  // Both lists ascend, so one walk pairs each memory with its slot.
  size_t old = ordered_ ? 0 : slots_.size();
  std::string file;
  for (size_t k = 0; k < count; ++k) {
    SharedMemory m = at(k);
    file.assign(m.memory->name).append(".md");
    // Only skips the memory. A kept slot of the same file is still placed, by the next indexed
    // memory that sorts after it or by the loop after this one.
    if (!indexed(file)) continue;
    while (keptAt != kept.end() && (*keptAt)->file() < file) next.push_back(std::move(*keptAt++));
    // For keep holding b.md and memories a, b and c, b is skipped here and its kept slot goes in
    // just before c. A kept file without a slot is skipped as well, and so gets none.
    if (isKept(file)) continue;
    while (old < slots_.size() && slots_[old]->file() < file) ++old;
    // Compares the pointer, not the texts: the same memory object with the same stamp means that
    // the keywords derived from it still hold. On a mismatch the old slot stays in slots_ and is
    // released after the walk.
    if (old < slots_.size() && slots_[old]->file() == file && slots_[old]->source == m.memory &&
        slots_[old]->stamp == m.stamp) {
      next.push_back(std::move(slots_[old++]));
      continue;
    }
    next.push_back(std::make_unique<IndexSlot>(makeSharedIndexSlot(std::move(m.memory), m.stamp)));
    adopt(*next.back());
  }
  while (keptAt != kept.end()) next.push_back(std::move(*keptAt++));
  for (const auto& s : slots_) {
    if (s) release(*s);
  }
  slots_ = std::move(next);
  absent_ = false;
  ordered_ = true;
}

// lowerBound returns a position and not a hit, so the file name is compared again here, as in
// upsert and remove.
const IndexSlot* IndexTable::find(std::string_view file) const {
  const size_t i = lowerBound(file);
  return i < slots_.size() && slots_[i]->file() == file ? slots_[i].get() : nullptr;
}

size_t IndexTable::lowerBound(std::string_view file) const {
  // Without order only an exact match is of use. A miss gives size(), which makes upsert append
  // the new slot, and ordered_ stays false until the list is next replaced.
  if (!ordered_) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i]->file() == file) return i;
    }
    return slots_.size();
  }
  const auto it = std::lower_bound(
      slots_.begin(), slots_.end(), file,
      [](const std::unique_ptr<IndexSlot>& s, std::string_view f) { return s->file() < f; });
  return static_cast<size_t>(it - slots_.begin());
}

void IndexTable::upsert(IndexSlot slot) {
  absent_ = false;
  // Looked up before the move below, while slot still owns the text that file() points to.
  const size_t i = lowerBound(slot.file());
  auto s = std::make_unique<IndexSlot>(std::move(slot));
  // The new slot takes its ids before the old one gives its own back, so words common to both stay
  // in use throughout the replacement.
  adopt(*s);
  if (i < slots_.size() && slots_[i]->file() == s->file()) {
    release(*slots_[i]);
    slots_[i] = std::move(s);
  } else {
    slots_.insert(slots_.begin() + static_cast<ptrdiff_t>(i), std::move(s));
  }
}

void IndexTable::remove(std::string_view file) {
  const size_t i = lowerBound(file);
  if (i >= slots_.size() || slots_[i]->file() != file) return;
  release(*slots_[i]);
  slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(i));
}

std::string IndexTable::encode(bool indented) const {
  std::string out;
  JsonWriter w(out, indented);
  if (absent_) {
    w.null();
    return out;
  }
  // The members of writeIndexEntryJson, written from the slot's parts.
  std::string summary;
  w.beginArray();
  for (const auto& p : slots_) {
    const IndexSlot& s = *p;
    w.beginObject();
    w.member("name", s.name());
    w.member("description", s.description());
    w.member("type", s.type());
    w.key("keywords");
    if (s.hasKeywords) {
      w.beginArray();
      for (const uint32_t id : s.keywordIds) w.string(vocabulary_->word(id));
      w.endArray();
    } else {
      w.null();
    }
    w.member("mod_time", s.modTime());
    // One string serves all entries, so its storage can be reused from one summary to the next.
    s.summaryInto(summary);
    w.member("summary", summary);
    w.endObject();
  }
  w.endArray();
  return out;
}

namespace {

// One entry as an element of index.json's list, in the layout JsonWriter
// gives it there (the string literals come from appendJsonString); a build
// writes every entry under the lock, and this is a good deal quicker than
// driving the writer's state for each member.
template <class Word>
void appendIndexJsonEntry(std::string& out, const IndexSlot& s, const Word& word,
                          std::string& summary) {
  // The indentation is fixed: two spaces for an entry, four for its members, six for keywords. A
  // change to the indented layout of encode has to be made here too, since both produce the same
  // text.
  out.append("{\n    \"name\": ");
  appendJsonString(out, s.name());
  out.append(",\n    \"description\": ");
  appendJsonString(out, s.description());
  out.append(",\n    \"type\": ");
  appendJsonString(out, s.type());
  out.append(",\n    \"keywords\": ");
  if (!s.hasKeywords) {
    out.append("null");
  } else if (s.keywordIds.empty()) {
    out.append("[]");
  } else {
    // The bracket doubles as the separator: the first keyword is preceded by '[' and each later
    // one by ','. An empty list therefore needs its own branch above, or it would have no opening
    // bracket.
    char open = '[';
    for (const uint32_t id : s.keywordIds) {
      out.push_back(open);
      out.append("\n      ");
      appendJsonString(out, word(id));
      open = ',';
    }
    out.append("\n    ]");
  }
  out.append(",\n    \"mod_time\": ");
  appendJsonString(out, s.modTime());
  out.append(",\n    \"summary\": ");
  s.summaryInto(summary);
  appendJsonString(out, summary);
  out.append("\n  }");
}

}  // namespace

void IndexTable::writeIndexJson(const ChunkSink& sink) const {
  // The loop below writes the opening bracket with the first entry, so a list without entries is
  // handled apart.
  if (slots_.empty()) {
    sink(absent_ ? "null" : "[]");
    return;
  }
  const auto word = [this](uint32_t id) { return vocabulary_->word(id); };
  std::string summary;
  std::string out;
  out.reserve(kPiece + 4096);
  for (size_t i = 0; i < slots_.size(); ++i) {
    out.append(i == 0 ? "[\n  " : ",\n  ");
    appendIndexJsonEntry(out, *slots_[i], word, summary);
    // Checked between entries, so no entry is split over two pieces. The buffer is cleared once
    // the sink returns and then filled again.
    if (out.size() >= kPiece) {
      sink(out);
      out.clear();
    }
  }
  out.append("\n]");
  // The last piece holds at least the closing bracket, even if the buffer was emptied just before.
  sink(out);
}

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The name and description terms of scoreEntry, ruled out by signature and
// length first.
bool nameMatches(const SimilarityQuery& q, const IndexSlot& s) {
  const std::string_view name = loweredName(s);
  const size_t n = name.size();
  const size_t len = q.lowered.size();
  // Containment counts both ways, as with keywords: a query "git" matches the name "git-hooks",
  // and a query "git-hooks" matches the name "git".
  return (n >= len && (q.loweredSig & ~s.nameSig) == 0 && contains(name, q.lowered)) ||
         (n <= len && (s.nameSig & ~q.loweredSig) == 0 && contains(q.lowered, name));
}

bool descriptionMatches(const SimilarityQuery& q, const IndexSlot& s) {
  // Lowering ASCII keeps its length.
  const std::string_view d =
      s.descriptionIsAscii ? s.description() : s.part(IndexSlot::kLowerDescription);
  // Unlike names, a description counts only when it contains the query, so a shorter one can be
  // dismissed at once.
  if (d.size() < q.lowered.size() || (q.loweredSig & ~s.descriptionSig) != 0) return false;
  return s.descriptionIsAscii ? lowerContains(d, q.lowered) : contains(d, q.lowered);
}

// The words of a lowered text: its fields between runs of whitespace, cut
// again at the punctuation that ends words in prose.
std::vector<std::string_view> proseWords(std::string_view text) {
  constexpr std::string_view kPunctuation = ",.;:!?()[]\"'";
  std::vector<std::string_view> words;
  for (std::string_view field : splitSpace(text)) {
    while (!field.empty()) {
      const size_t cut = field.find_first_of(kPunctuation);
      // A cut at 0 means the field starts with punctuation and gives no word. "(v2.1)," yields
      // "v2" and "1". Without any cut, substr takes the whole rest of the field.
      if (cut != 0) words.push_back(field.substr(0, cut));
      if (cut == std::string_view::npos) break;
      field.remove_prefix(cut + 1);
    }
  }
  // Sorted for the binary search in describedWithin; the views still point into text, which must
  // outlive them.
  std::sort(words.begin(), words.end());
  return words;
}

}  // namespace

std::vector<SimilarMemory> IndexTable::describedWithin(std::string_view loweredText,
                                                       const SimilarityQuery& q,
                                                       size_t limit) const {
  const std::vector<std::string_view> words = proseWords(loweredText);
  std::vector<SimilarMemory> found;
  std::vector<std::string_view> keywords;
  for (const auto& p : slots_) {
    if (found.size() >= limit) break;
    const IndexSlot& s = *p;
    // Has to stay a named local, because the words in own are views into it.
    const std::string lowerDescription = loweredDescription(s);
    const std::vector<std::string_view> own = proseWords(lowerDescription);
    // all_of is true for an empty range, so a description that is empty or only punctuation would
    // otherwise match every text.
    if (own.empty()) continue;
    const bool within = std::all_of(own.begin(), own.end(), [&](std::string_view w) {
      return std::binary_search(words.begin(), words.end(), w);
    });
    if (!within) continue;
    keywordsOf(s, keywords);
    found.push_back({std::string(s.name()), std::string(s.description()), std::string(s.summary()),
                     scoreEntry(q, loweredName(s), lowerDescription, keywords)});
  }
  return found;
}

void IndexTable::keywordsOf(const IndexSlot& s, std::vector<std::string_view>& out) const {
  out.clear();
  for (const uint32_t id : s.keywordIds) out.push_back(vocabulary_->word(id));
}

std::vector<SimilarMemory> IndexTable::rank(const SimilarityQuery& q, double threshold,
                                            std::string_view except) const {
  // kept and scores grow together: position i in both is the same candidate, which lets the order
  // computed from scores pick the slots.
  std::vector<const IndexSlot*> kept;
  std::vector<double> scores;
  const size_t words = q.words.size();
  // Up to 64 query words fit one mask per keyword; longer queries are scored
  // entry by entry.
  const std::vector<uint64_t> masks = words <= 64 ? vocabulary_->match(q) : std::vector<uint64_t>{};
  std::vector<std::string_view> keywords;
  for (const auto& p : slots_) {
    const IndexSlot& s = *p;
    if (!except.empty() && s.file() == except) continue;
    // A sync engine's conflict copy is no memory of its own.
    if (isSyncConflictName(s.file())) continue;
    double score;
    if (words > 64) {
      keywordsOf(s, keywords);
      score = scoreEntry(q, loweredName(s), loweredDescription(s), keywords);
    } else {
      // The same operations in the same order as scoreEntry, so the doubles
      // are equal.
      score = 0;
      if (nameMatches(q, s)) score = kNameWeight;
      if (descriptionMatches(q, s)) score += kDescriptionWeight;
      uint64_t matched = 0;
      // The masks are or-ed, so a query word found by several keywords counts once. With four
      // query words and masks 0b0011 and 0b0010, two bits are set and the slot earns 2/4 of
      // kKeywordWeight.
      for (const uint32_t id : s.keywordIds) matched |= masks[id];
      // Guards against 0/0 for a query without words, which would turn the score into NaN and drop
      // the slot whatever its name matched.
      if (words > 0) {
        score += (static_cast<double>(std::popcount(matched)) / static_cast<double>(words)) *
                 kKeywordWeight;
      }
    }
    // A NaN threshold fails every comparison and keeps nothing.
    if (score >= threshold) {
      kept.push_back(&s);
      scores.push_back(score);
    }
  }
  const std::vector<size_t> order = exchangeOrder(scores, kMaxSimilar);
  // Caps the result even if the order lists more candidates than kMaxSimilar; the texts are copied
  // only for those that are returned.
  const size_t n = std::min(order.size(), kMaxSimilar);
  std::vector<SimilarMemory> found;
  found.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const IndexSlot& s = *kept[order[i]];
    found.push_back({std::string(s.name()), std::string(s.description()), std::string(s.summary()),
                     scores[order[i]]});
  }
  return found;
}

}  // namespace tolmere
