// Names and paths: normaliseMemoryName, parseTarget, decodePath, cleanPath
// and escapePath. Checks: a normalised name is one element ending in ".md";
// a cleaned path is clean and cleaning is idempotent; escaping decodes back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/target.h"
#include "memory/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolmere;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (!text.empty()) {
    const std::string file = normaliseMemoryName(text);
    if (file.find_first_of("/\\") != std::string::npos || !file.ends_with(".md")) std::abort();
  }

  const std::string cleaned = http::cleanPath(text);
  if (cleaned.empty() || cleaned[0] != '/' || cleaned.find("//") != std::string::npos ||
      cleaned.find("/./") != std::string::npos || cleaned.find("/../") != std::string::npos ||
      cleaned.ends_with("/..") || cleaned.ends_with("/.")) {
    std::abort();
  }
  if (http::cleanPath(cleaned) != cleaned) std::abort();

  const auto decoded = http::decodePath(http::escapePath(text));
  if (!decoded || *decoded != text) std::abort();

  for (const bool connect : {false, true}) {
    const http::Target t = http::parseTarget(text, connect);
    if (t.form == http::Target::Form::Path && !connect && !t.path.empty() && t.path[0] != '/') {
      std::abort();
    }
  }
  return 0;
}
