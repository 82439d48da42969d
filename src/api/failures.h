// What each operation's failure is called, shared by the HTTP handlers (as
// the error reply) and the MCP tools (as the tool error's text), so both
// interfaces report a failure alike. The text never carries the OS error.
#pragma once

#include <string_view>
#include <system_error>

namespace tolmere {

struct Failure {
  int status;                // the HTTP status
  std::string_view message;  // the error reply's text, without newline
};

Failure listFailure(const std::error_code& ec);
Failure searchFailure(const std::error_code& ec);
Failure readMemoryFailure(const std::error_code& ec);
Failure writeMemoryFailure(const std::error_code& ec);
Failure deleteMemoryFailure(const std::error_code& ec);
Failure versionsFailure(const std::error_code& ec);
Failure readVersionFailure(const std::error_code& ec);
Failure restoreFailure(const std::error_code& ec);
Failure readSoulFailure(const std::error_code& ec);
Failure writeSoulFailure(const std::error_code& ec);
Failure readJournalFailure(const std::error_code& ec);
Failure loadIndexFailure(const std::error_code& ec);
Failure rebuildIndexFailure(const std::error_code& ec);
Failure similarFailure(const std::error_code& ec);
Failure exportFailure(const std::error_code& ec);
Failure importFailure(const std::error_code& ec);
Failure resolveFailure(const std::error_code& ec);

// The two failures every handler shares.
inline constexpr Failure kInvalidBody{400, "Invalid request body"};
inline constexpr Failure kMethodNotAllowed{405, "Method not allowed"};

}  // namespace tolmere
