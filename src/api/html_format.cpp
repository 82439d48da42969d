/*
 * Compares the format value exactly, so "HTML" in capitals gives nullopt and not true.
 */
#include "api/html_format.h"

#include "api/entity_tags.h"

namespace tolmere {

std::optional<bool> wantsHtml(std::string_view rawQuery) {
  const std::optional<std::string> format = findQueryParam(rawQuery, "format");
  if (!format) return false;
  if (*format == "html") return true;
  return std::nullopt;
}

}  // namespace tolmere
