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
// extractKeywords of name, description and content joined by single
// spaces, reading no more of a long content than the keywords need: a part
// of it that ends at a separator gives the same keywords as the whole once
// it holds twenty.
std::vector<std::string> extractKeywords(std::string_view name, std::string_view description,
                                         std::string_view content);

}  // namespace tolmere
