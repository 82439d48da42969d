#include "search/analyzer.h"

#include <libstemmer.h>
#include <utf8proc.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace tolmere {

CharKind charKind(char32_t c) {
  if (isUnicodeSpace(c)) return CharKind::space;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
      return CharKind::split;
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return CharKind::edge;
    default:
      return CharKind::word;
  }
}

const std::array<CharKind, 128>& asciiCharKinds() {
  static const std::array<CharKind, 128> kinds = [] {
    std::array<CharKind, 128> k{};
    for (char32_t c = 0; c < 128; ++c) k[c] = charKind(c);
    return k;
  }();
  return kinds;
}

namespace {

// Words whose stems each thread keeps (64 bytes each, 128 KiB a thread: the
// most frequent words of a text make most of its words).
constexpr size_t kStemSlots = 2048;

// The language, and a counter raised by every change, so that each thread's
// stemmer (Snowball stemmers are not thread-safe) is made again after one.
std::mutex languageMu;
std::string language(kDefaultLanguage);  // guarded by languageMu
std::atomic<unsigned> languageGeneration{1};

class ThreadStemmer {
 public:
  ~ThreadStemmer() { reset(); }

  // The stemmer of the current language; null for "none".
  sb_stemmer* get() {
    const unsigned g = languageGeneration.load(std::memory_order_acquire);
    if (g != generation_) {
      reset();
      std::string name;
      {
        std::lock_guard lock(languageMu);
        name = language;
      }
      if (name != kNoStemming) stemmer_ = sb_stemmer_new(name.c_str(), nullptr);
      generation_ = g;
    }
    return stemmer_;
  }

  // The language change the stemmer follows.
  unsigned generation() const { return generation_; }

 private:
  void reset() {
    if (stemmer_) sb_stemmer_delete(stemmer_);
    stemmer_ = nullptr;
  }
  unsigned generation_ = 0;
  sb_stemmer* stemmer_ = nullptr;
};

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int len = 1;
    if (decodeUtf8(s, i, &len) == static_cast<char32_t>(-1)) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string foldWord(std::string_view word) {
  if (isAscii(word)) {
    std::string out(word);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return foldCase(word);
}

}  // namespace

bool setStemmingLanguage(std::string_view name) {
  if (name != kNoStemming) {
    sb_stemmer* s = sb_stemmer_new(std::string(name).c_str(), nullptr);
    if (!s) return false;
    sb_stemmer_delete(s);
  }
  {
    std::lock_guard lock(languageMu);
    language = std::string(name);
  }
  languageGeneration.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

std::string stemmingLanguage() {
  std::lock_guard lock(languageMu);
  return language;
}

std::vector<std::string> stemmingLanguages() {
  std::vector<std::string> out;
  for (const char** l = sb_stemmer_list(); *l; ++l) {
    // The list also names each algorithm by its ISO codes; keep the names.
    if (std::strlen(*l) > 3) out.emplace_back(*l);
  }
  out.emplace_back(kNoStemming);
  return out;
}

std::string termOf(std::string_view word) {
  std::string folded = foldWord(word);
  if (folded.size() > kMaxStemmedBytes || !isValidUtf8(folded)) return folded;
  thread_local ThreadStemmer stemmer;
  // Stems of the words this thread met lately, one slot per hash value:
  // text repeats its words, and a lookup costs a fraction of a stemming.
  // Emptied when the language changes (the stemmer is made again then).
  struct Slot {
    std::string word, stem;
  };
  thread_local std::vector<Slot> stems;
  thread_local unsigned stemsOf = 0;
  sb_stemmer* s = stemmer.get();
  if (!s) return folded;
  if (stemsOf != stemmer.generation()) {
    stems.assign(kStemSlots, Slot{});
    stemsOf = stemmer.generation();
  }
  Slot& slot = stems[std::hash<std::string>{}(folded) % kStemSlots];
  if (!slot.word.empty() && slot.word == folded) return slot.stem;
  const sb_symbol* stem = sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(folded.data()),
                                          static_cast<int>(folded.size()));
  if (!stem) return folded;  // out of memory
  slot.stem.assign(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(s)));
  slot.word = std::move(folded);
  return slot.stem;
}

std::vector<std::string> queryTerms(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  scanWords(query, [&](size_t b, size_t e) {
    if (terms.size() >= kMaxQueryTerms) return;
    std::string t = termOf(query.substr(b, e - b));
    if (seen.insert(t).second) terms.push_back(std::move(t));
  });
  return terms;
}

}  // namespace tolmere
