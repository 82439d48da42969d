/*
 * Joins the fixed frontmatter and the persona text, then replaces the file whole.
 */
#include "memory/soul.h"

#include "base/fs.h"

namespace tolmere {

std::error_code writeSoulFile(const std::string& path, std::string_view content) {
  std::string text(kSoulFrontmatter);
  text.append(content);
  return replaceFile(path, text);
}

}  // namespace tolmere
