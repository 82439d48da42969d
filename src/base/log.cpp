/*
 * Formats one time-stamped line and writes it straight to standard error; logFatal then ends the
 * process.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/clock.h"

namespace tolmere {

void logLine(std::string_view message) {
  std::string line = formatLogStamp(now());
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  // A short write leaves a remainder, which the next pass sends.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace tolmere
