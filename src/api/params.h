// Reading the opt-in query parameters and headers of the HTTP handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmere {

// The first value of key in a query string, decoded as queryParam decodes
// it; nullopt when no pair has that key ("?key" alone gives "").
std::optional<std::string> findQueryParam(std::string_view rawQuery, std::string_view key);

// The entity tags of an If-Match header value: "*" alone, or a comma
// separated list of quoted tags. Weak tags (W/"...") are dropped, since a
// write needs the strong comparison. nullopt when the value is malformed.
std::optional<std::vector<std::string>> parseEntityTags(std::string_view value);

}  // namespace tolmere
