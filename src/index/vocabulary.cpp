/*
 * Stores each distinct word once: acquire finds a word by linear probing and counts one more use,
 * or stores it under a free or new id, and release takes a use back. Removed words leave marks in
 * the table and dead bytes in the buffer until grow and compact rebuild them, neither of which
 * changes an id.
 */
#include "index/vocabulary.h"

#include <functional>

namespace tolmere {

namespace {

size_t hashOf(std::string_view word) { return std::hash<std::string_view>{}(word); }

}  // namespace

// The loop ends only at a match or an empty place, so acquire must keep some places empty.
size_t Vocabulary::find(std::string_view word, size_t hash, bool* found) const {
  const size_t mask = table_.size() - 1;
  size_t reuse = table_.size();
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t id = table_[i];
    if (id == kEmpty) {
      *found = false;
      return reuse < table_.size() ? reuse : i;
    }
    if (id == kGone) {
      // The word may still lie beyond a removed place, so the probe goes on.
      if (reuse == table_.size()) reuse = i;
    } else if (this->word(id) == word) {
      *found = true;
      return i;
    }
  }
}

void Vocabulary::grow() {
  // Twice the words in use, at least 16 places, and never more than half
  // full after.
  size_t size = 16;
  while (size < 4 * (live_ + 1)) size *= 2;
  // With 3 words live and 5 places gone of 16, size stays 16 and the rebuild only clears the gone
  // marks.
  std::vector<uint32_t> old = std::move(table_);
  table_.assign(size, kEmpty);
  gone_ = 0;
  const size_t mask = size - 1;
  for (const uint32_t id : old) {
    if (id == kEmpty || id == kGone) continue;
    size_t i = hashOf(word(id)) & mask;
    while (table_[i] != kEmpty) i = (i + 1) & mask;
    table_[i] = id;
  }
}

void Vocabulary::compact() {
  std::string next;
  next.reserve(bytes_.size() - deadBytes_);
  for (size_t id = 0; id < uses_.size(); ++id) {
    if (uses_[id] == 0) continue;
    const std::string_view w = word(static_cast<uint32_t>(id));
    // Set after word() has read the old offset.
    offsets_[id] = static_cast<uint32_t>(next.size());
    next.append(w);
  }
  bytes_ = std::move(next);
  deadBytes_ = 0;
}

uint32_t Vocabulary::acquire(std::string_view word) {
  // Kept at most half full, counting removed places.
  if (2 * (live_ + gone_ + 1) > table_.size()) grow();
  const size_t hash = hashOf(word);
  bool found;
  // Must follow grow, which moves ids to other places.
  const size_t at = find(word, hash, &found);
  if (found) {
    ++uses_[table_[at]];
    return table_[at];
  }
  uint32_t id;
  if (free_.empty()) {
    id = static_cast<uint32_t>(uses_.size());
    offsets_.push_back(0);
    lengths_.push_back(0);
    uses_.push_back(0);
  } else {
    id = free_.back();
    free_.pop_back();
  }
  offsets_[id] = static_cast<uint32_t>(bytes_.size());
  lengths_[id] = static_cast<uint32_t>(word.size());
  bytes_.append(word);
  uses_[id] = 1;
  if (table_[at] == kGone) --gone_;
  table_[at] = id;
  ++live_;
  return id;
}

void Vocabulary::release(uint32_t id) {
  if (--uses_[id] != 0) return;
  bool found;
  // Looked up while lengths_ still holds the length, as find compares the word's text.
  const size_t at = find(word(id), hashOf(word(id)), &found);
  // kEmpty here would end the probe early for words placed further along.
  table_[at] = kGone;
  ++gone_;
  --live_;
  deadBytes_ += lengths_[id];
  lengths_[id] = 0;
  free_.push_back(id);
  // 5000 dead bytes of 9000 are compacted, 5000 of 12000 not yet.
  if (deadBytes_ > 4096 && 2 * deadBytes_ > bytes_.size()) compact();
}

size_t Vocabulary::bytes() const {
  return bytes_.capacity() + (offsets_.capacity() + lengths_.capacity() + uses_.capacity() +
                              free_.capacity() + table_.capacity()) *
                                 sizeof(uint32_t);
}

}  // namespace tolmere
