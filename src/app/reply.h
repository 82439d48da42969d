// The two reply forms every handler uses.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/message.h"

namespace tolmere {

// Content-Type application/json; body is the encoded value and a newline.
Response jsonReply(std::string encoded, int status = 200);
// A string map reply (keys in byte order).
Response mapReply(const std::map<std::string, std::string>& m, int status = 200);
// errorReply is declared with Response in base/message.h.

}  // namespace tolmere
