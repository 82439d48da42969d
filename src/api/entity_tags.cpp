/*
 * Splits a header value at commas, trims spaces and tabs around each item and checks its quotes,
 * giving up on the whole value at the first malformed item.
 */
#include "api/entity_tags.h"

#include "base/message.h"

namespace tolmere {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::vector<std::string>> parseEntityTags(std::string_view value) {
  value = trimBlanks(value);
  if (value == "*") return std::vector<std::string>{"*"};
  std::vector<std::string> tags;
  bool any = false;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = trimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (item.empty()) continue;
    const bool weak = item.starts_with("W/");
    if (weak) item.remove_prefix(2);
    // The length check stops a lone quote from counting as both ends.
    if (item.size() < 2 || item.front() != '"' || item.back() != '"' ||
        item.substr(1, item.size() - 2).find('"') != std::string_view::npos) {
      return std::nullopt;
    }
    any = true;
    // Strong tags keep their quotes.
    if (!weak) tags.emplace_back(item);
  }
  // W/"a" alone yields an empty list, while "" or "," yields nullopt.
  if (!any) return std::nullopt;
  return tags;
}

}  // namespace tolmere
