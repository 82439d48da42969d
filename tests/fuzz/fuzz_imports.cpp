// The import readers on any bytes: as our export archive, as a folder of
// notes (a tar) and as an entity graph. Checks: a member they accept never
// names a path outside the archive's folder, and every wanted memory name is
// one that normalising keeps as it is.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/tar.h"
#include "memory/format.h"
#include "memory/import_formats.h"

namespace {

void check(const tolmere::ImportBatch& batch, bool archive) {
  for (const tolmere::ImportCandidate& c : batch.memories) {
    if (tolmere::normaliseMemoryName(c.name) != c.name + ".md") std::abort();
    if (archive && !tolmere::tarPathProblem(c.source).empty()) std::abort();
    const tolmere::Memory m = tolmere::parseMemoryText(c.name + ".md", c.text);
    if (m.description.find('\n') != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolmere;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)readTar(input, [](const TarMember& m) {
    if (m.problem.empty() && m.kind != TarKind::kDirectory && !tarPathProblem(m.path).empty()) {
      std::abort();
    }
  });
  check(readExportArchive(input), true);
  check(readVaultArchive(input), true);
  check(readEntityGraph(input), false);
  return 0;
}
