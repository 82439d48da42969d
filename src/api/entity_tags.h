// The entity tags of the opt-in If-Match and If-None-Match headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.h"

namespace tolmere {

// findQueryParam (base/message.h) reads the query parameters.

// The entity tags of an If-Match header value: "*" alone, or a comma
// separated list of quoted tags. Weak tags (W/"...") are dropped, since a
// write needs the strong comparison. nullopt when the value is malformed.
std::optional<std::vector<std::string>> parseEntityTags(std::string_view value);

}  // namespace tolmere
