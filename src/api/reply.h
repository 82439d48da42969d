// The two reply forms every HTTP handler uses.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/failures.h"
#include "base/message.h"

namespace tolmere {

// Content-Type application/json; body is the encoded value and a newline.
Response jsonReply(std::string encoded, int status = 200);
// A string map reply (keys in byte order).
Response mapReply(const std::map<std::string, std::string>& m, int status = 200);
// The error reply (errorReply, base/message.h) for a failure.
Response failureReply(const Failure& f);

}  // namespace tolmere
