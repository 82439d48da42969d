// The threshold scanner. Checks: an empty parameter is the default, and the
// scan never reads past the parameter (it is not NUL-terminated; ASan).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "index/similarity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolmere;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const double t = parseThreshold(text);
  if (text.empty() && t != kDefaultThreshold) std::abort();
  // A trailing line end stops nothing that came before it.
  const double again = parseThreshold(std::string(text) + "\n");
  if (!(t == again || (std::isnan(t) && std::isnan(again)))) std::abort();
  return 0;
}
