/*
 * Packs words into one buffer behind length prefixes, keeping the pair set and shortest length in
 * step with each word added.
 */
#include "index/keyword_list.h"

namespace tolmere {

KeywordList::KeywordList(const std::vector<std::string>& words) {
  size_t bytes = 0;
  // Counts a one-byte length per word; a long word needs four bytes more, for which the buffer
  // simply grows.
  for (const std::string& w : words) bytes += w.size() + 1;
  packed_.reserve(bytes);
  for (const std::string& w : words) push_back(w);
}

void KeywordList::push_back(std::string_view word) {
  if (word.size() < kLongLength) {
    packed_.push_back(static_cast<char>(word.size()));
  } else {
    packed_.push_back(static_cast<char>(kLongLength));
    const auto n = static_cast<uint32_t>(word.size());
    // Low byte first, as the iterator reads it: length 300 is stored as 255, 44, 1, 0, 0.
    for (int shift = 0; shift < 32; shift += 8) packed_.push_back(static_cast<char>(n >> shift));
  }
  packed_.append(word);
  ++count_;
  bigrams_.add(word);
  if (word.size() < shortest_) shortest_ = word.size();
}

std::vector<std::string> KeywordList::toVector() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (const std::string_view w : *this) out.emplace_back(w);
  return out;
}

}  // namespace tolmere
