// The memory file parser. The first byte gives the length of the file name,
// the rest is the file text. Checks: a memory composed from what was read
// reads back the same; a memory recomposed over the text reads back as the
// fields it was given.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "memory/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolmere;
  if (size == 0) return 0;
  const size_t nameLength = std::min<size_t>(data[0], size - 1);
  const std::string_view name(reinterpret_cast<const char*>(data) + 1, nameLength);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + nameLength,
                              size - 1 - nameLength);
  const Memory m = parseMemoryText(name, text);
  if (m.description.size() > 60000 || m.type.size() > 60000) return 0;

  const Memory back = parseMemoryText(name, composeMemoryFile(m.description, m.type, m.content));
  if (back.name != m.name || back.description != m.description || back.type != m.type) {
    std::abort();
  }
  if (trimSpace(m.content) == m.content && back.content != m.content) std::abort();

  const Memory over = parseMemoryText(name, recomposeMemoryFile(text, "d", "t", "c"));
  if (over.description != "d" || over.type != "t" || over.content != "c") std::abort();
  const Memory kept = parseMemoryText(name, recomposeMemoryFile(text, std::nullopt, "t", "c"));
  if (kept.description != m.description || kept.type != "t") std::abort();
  return 0;
}
