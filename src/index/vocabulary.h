// Vocabulary: distinct words, each with a small integer id and a count of
// uses, so that an index that uses the same keyword in many entries keeps it
// once and each entry only its id. The words share one buffer and the lookup
// is an open-addressing table of ids: a word costs its bytes and about 30
// more, where a map of strings costs several times that. Not synchronised:
// the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolmere {

class Vocabulary {
 public:
  // The id of word, taking one use of it; a word not there gets an id: a
  // free one (of a word whose uses all ended) when there is one, else the
  // next above every id given. word must not point into this vocabulary.
  uint32_t acquire(std::string_view word);
  // Gives back one use of the word of that id (which must be in use); the
  // word goes with its last use and its id is free.
  void release(uint32_t id);

  // The word of an id in use; valid until the next acquire or release.
  std::string_view word(uint32_t id) const {
    return std::string_view(bytes_).substr(offsets_[id], lengths_[id]);
  }
  // Uses of an id (0: free).
  uint32_t uses(uint32_t id) const { return uses_[id]; }
  // Every id given is below this.
  size_t idLimit() const { return uses_.size(); }
  // Words in use.
  size_t size() const { return live_; }
  // Bytes held, roughly.
  size_t bytes() const;

 private:
  static constexpr uint32_t kEmpty = 0xffffffff;
  static constexpr uint32_t kGone = 0xfffffffe;

  // The lookup position of word: where its id is, or the first free place
  // on its probe path (reused, when a removed one, by the caller).
  size_t find(std::string_view word, size_t hash, bool* found) const;
  void grow();
  // Copies the words in use to a new buffer once the gone ones hold most of
  // it.
  void compact();

  std::string bytes_;              // the words one after another
  std::vector<uint32_t> offsets_;  // by id
  std::vector<uint32_t> lengths_;  // by id
  std::vector<uint32_t> uses_;     // by id
  std::vector<uint32_t> free_;     // ids without a word
  std::vector<uint32_t> table_;    // ids, kEmpty or kGone; a power of two long
  size_t live_ = 0;
  size_t gone_ = 0;       // kGone places in table_
  size_t deadBytes_ = 0;  // bytes of words no longer in use
};

}  // namespace tolmere
