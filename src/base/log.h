// The process-wide logger: standard error, one write per line, each line
// prefixed with the local date and time "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <string_view>

namespace tolmere {

void logLine(std::string_view message);
// Logs message and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace tolmere
