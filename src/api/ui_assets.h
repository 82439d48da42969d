// The files of the browser page (src/ui/), compiled into the binary by
// cmake/embed.cmake.
#pragma once

#include <span>
#include <string_view>

namespace tolmere {

struct UiAsset {
  std::string_view name;  // the file name, e.g. "app.js"
  std::string_view body;
};

// Every file of the page, in no particular order. Static storage.
std::span<const UiAsset> uiAssets();

}  // namespace tolmere
