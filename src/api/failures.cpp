/*
 * Maps the error codes of service operations to an HTTP status and a fixed message. Each function
 * tests the codes it knows in turn and falls back to a 500 that names the operation, so an
 * unexpected code still gets an answer. The messages are string literals, which keeps the
 * string_view in a returned Failure valid for the life of the program.
 */
#include "api/failures.h"

#include "base/result.h"
#include "service/errors.h"

namespace tolmere {

namespace {

constexpr Failure kNameRequired{400, "Memory name required"};
constexpr Failure kQueryRequired{400, "Query parameter 'q' required"};
constexpr Failure kMemoryNotFound{404, "Memory not found"};

}  // namespace

Failure listFailure(const std::error_code&) { return {500, "Failed to list memories"}; }

Failure searchFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::queryRequired) return kQueryRequired;
  return {500, "Failed to search memories"};
}

Failure readMemoryFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::nameRequired) return kNameRequired;
  if (isNotFound(ec)) return kMemoryNotFound;
  return {500, "Failed to read memory"};
}

Failure writeMemoryFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::nameRequired) return kNameRequired;
  // Both 412 cases are failed write conditions; the message tells a changed memory from one that
  // already exists.
  if (ec == ServiceErrc::memoryChanged) return {412, "Memory changed"};
  if (ec == ServiceErrc::memoryExists) return {412, "Memory exists"};
  return {500, "Failed to write memory"};
}

// A not-found code has no case here and ends as the 500.
Failure versionsFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::nameRequired) return kNameRequired;
  return {500, "Failed to read versions"};
}

Failure readVersionFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::nameRequired) return kNameRequired;
  if (ec == ServiceErrc::badVersion) return {400, "Invalid parameter 'version'"};
  // The same not-found code reads "Memory not found" in readMemoryFailure; here the missing thing
  // is the version.
  if (isNotFound(ec)) return {404, "Version not found"};
  return {500, "Failed to read memory"};
}

// A restore reads a version and then writes it, so its error can come from either half.
// Bad-version and not-found codes take the reading texts, and the rest take the writing ones:
// memoryChanged gives 412, where readVersionFailure would have made it a 500.
Failure restoreFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::badVersion || isNotFound(ec)) return readVersionFailure(ec);
  return writeMemoryFailure(ec);
}

Failure deleteMemoryFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::nameRequired) return kNameRequired;
  if (isNotFound(ec)) return kMemoryNotFound;
  return {500, "Failed to delete memory"};
}

Failure readSoulFailure(const std::error_code&) { return {500, "Failed to read soul"}; }

Failure writeSoulFailure(const std::error_code& ec) {
  // Shares its code with memory writes, so the caller must pick this function to get the soul's
  // wording.
  if (ec == ServiceErrc::memoryChanged) return {412, "Soul changed"};
  return {500, "Failed to write soul"};
}

Failure readJournalFailure(const std::error_code&) { return {500, "Failed to read journal"}; }

Failure loadIndexFailure(const std::error_code&) { return {500, "Failed to load index"}; }

Failure rebuildIndexFailure(const std::error_code&) { return {500, "Failed to rebuild index"}; }

Failure similarFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::queryRequired) return kQueryRequired;
  // Same text as loadIndexFailure.
  return {500, "Failed to load index"};
}

Failure exportFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::exportTooLarge) return {507, "Export too large for one reply"};
  return {500, "Failed to export memories"};
}

Failure importFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::unknownImport) return {400, "Unrecognised import format"};
  return {500, "Failed to import memories"};
}

Failure resolveFailure(const std::error_code& ec) {
  if (ec == ServiceErrc::nameRequired) return kNameRequired;
  if (ec == ServiceErrc::noConflict) return {409, "No conflict to resolve"};
  if (ec == ServiceErrc::badResolve) return {400, "Invalid conflict resolution"};
  // Tested after the service's own codes, so those keep their specific replies.
  if (isNotFound(ec)) return kMemoryNotFound;
  return {500, "Failed to resolve conflict"};
}

}  // namespace tolmere
