// The opt-in "format=html" parameter of the replies that carry Markdown (a
// memory, the persona, a journal day): the reply then also has "html", the
// text rendered by renderMarkdown.
#pragma once

#include <optional>
#include <string_view>

#include "api/failures.h"
#include "markdown/markdown.h"

namespace tolmere {

inline constexpr Failure kInvalidFormat{400, "Invalid parameter 'format'"};

// True for "format=html", false without a format parameter; nullopt (answer
// kInvalidFormat) for any other value.
std::optional<bool> wantsHtml(std::string_view rawQuery);

}  // namespace tolmere
