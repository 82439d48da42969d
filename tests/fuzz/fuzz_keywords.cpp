// Keyword extraction. Checks: at most 20 distinct keywords, each longer than
// two bytes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "index/keywords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto words =
      tolmere::extractKeywords(std::string_view(reinterpret_cast<const char*>(data), size));
  if (words.size() > 20) std::abort();
  std::set<std::string> seen;
  for (const std::string& w : words) {
    if (w.size() <= 2 || !seen.insert(w).second) std::abort();
  }
  return 0;
}
