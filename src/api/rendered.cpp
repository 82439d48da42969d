/*
 * Reads the "format" parameter as a three-way answer: false when absent, true for exactly "html",
 * and nullopt for any other value, so that "?format" alone is not taken for a missing parameter.
 */
#include "api/rendered.h"

#include "api/params.h"

namespace tolmere {

std::optional<bool> wantsHtml(std::string_view rawQuery) {
  const std::optional<std::string> format = findQueryParam(rawQuery, "format");
  if (!format) return false;
  if (*format == "html") return true;
  return std::nullopt;
}

}  // namespace tolmere
