// A list of keywords packed into one buffer: an index entry keeps up to 20
// short words, and one small string each would cost several times their
// bytes across a large index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolmere {

// A 256-bit set of hashed byte pairs: a word can occur inside a text only if
// every pair of adjacent bytes of the word occurs in the text.
class BigramSet {
 public:
  // The pairs of s (none when s is shorter than two bytes).
  void add(std::string_view s) {
    for (size_t i = 1; i < s.size(); ++i) {
      const unsigned h =
          hash(static_cast<unsigned char>(s[i - 1]), static_cast<unsigned char>(s[i]));
      bits_[h >> 6] |= uint64_t{1} << (h & 63);
    }
  }
  // Whether every pair in `of` is also in this set.
  bool covers(const BigramSet& of) const {
    return ((of.bits_[0] & ~bits_[0]) | (of.bits_[1] & ~bits_[1]) | (of.bits_[2] & ~bits_[2]) |
            (of.bits_[3] & ~bits_[3])) == 0;
  }
  bool operator==(const BigramSet&) const = default;

 private:
  static unsigned hash(unsigned a, unsigned b) {
    return ((a * 0x9E3779B1u) ^ (b * 0x85EBCA77u)) >> 24;
  }
  std::array<uint64_t, 4> bits_{};
};

class KeywordList {
  static constexpr unsigned char kLongLength = 255;

 public:
  KeywordList() = default;
  // Implicit, so that a list of strings can be assigned where keywords go.
  KeywordList(const std::vector<std::string>& words);

  void push_back(std::string_view word);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::vector<std::string> toVector() const;
  // The byte pairs of all words together: a word with a pair outside it is
  // contained in none of the words.
  const BigramSet& bigrams() const { return bigrams_; }
  // The length of the shortest word (SIZE_MAX when there is none).
  size_t shortest() const { return shortest_; }

  // Forward iteration over the words as string_views into the list.
  class const_iterator {
   public:
    std::string_view operator*() const { return current_; }
    const_iterator& operator++() {
      pos_ = next_;
      load();
      return *this;
    }
    bool operator==(const const_iterator& o) const { return pos_ == o.pos_; }

   private:
    friend class KeywordList;
    const_iterator(const std::string* packed, size_t pos) : packed_(packed), pos_(pos) { load(); }
    // Reads the word at pos_ (inline: scoring walks every keyword of every
    // entry).
    void load() {
      const size_t size = packed_->size();
      if (pos_ >= size) {
        pos_ = size;
        return;
      }
      const auto* p = reinterpret_cast<const unsigned char*>(packed_->data()) + pos_;
      size_t len = p[0];
      size_t header = 1;
      if (len == kLongLength) {
        len = 0;
        for (int i = 0; i < 4; ++i) len |= static_cast<size_t>(p[1 + i]) << (8 * i);
        header = 5;
      }
      current_ = std::string_view(packed_->data() + pos_ + header, len);
      next_ = pos_ + header + len;
    }

    const std::string* packed_;
    size_t pos_;
    size_t next_ = 0;
    std::string_view current_;
  };
  const_iterator begin() const { return const_iterator(&packed_, 0); }
  const_iterator end() const { return const_iterator(&packed_, packed_.size()); }

  friend bool operator==(const KeywordList& a, const KeywordList& b) {
    return a.count_ == b.count_ && a.packed_ == b.packed_;
  }
  friend bool operator==(const KeywordList& a, const std::vector<std::string>& b) {
    return a == KeywordList(b);
  }

 private:
  // Each word as its length (one byte below 255; else 255 and four bytes,
  // little-endian) followed by its bytes.
  std::string packed_;
  uint32_t count_ = 0;
  size_t shortest_ = static_cast<size_t>(-1);
  BigramSet bigrams_;
};

}  // namespace tolmere
