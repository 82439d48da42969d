// Keyword extraction for the index.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolmere {

// The distinct keywords of text in order of first occurrence, at most 20:
// fields split at runs of ' ', '\n', '\t', ',', '.', ';', ':'; each field
// trimmed of Unicode White_Space and lower-cased; fields of 2 bytes or less
// and ignored common words dropped. Stops reading at the twentieth keyword.
std::vector<std::string> extractKeywords(std::string_view text);

}  // namespace tolmere
