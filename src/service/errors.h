// The service's own failure kinds, besides the OS errors its operations pass
// on: a request missing what it must name, or a write whose precondition
// does not hold.
#pragma once

#include <system_error>

namespace tolmere {

enum class ServiceErrc {
  nameRequired = 1,    // a memory name that is empty
  queryRequired = 2,   // a query text that is empty
  memoryChanged = 3,   // a conditional write whose memory is not the one expected
  memoryExists = 4,    // a write that must not replace an existing memory
  badVersion = 5,      // a version id that cannot be one
  unknownImport = 6,   // an import body of none of the accepted kinds
  exportTooLarge = 7,  // an export its sink refused to take whole
  noConflict = 8,      // a conflict to resolve where the memory has no conflict copy
  badResolve = 9,      // a resolution naming no action or a copy not of that memory
};

const std::error_category& serviceCategory();

inline std::error_code make_error_code(ServiceErrc e) {
  return {static_cast<int>(e), serviceCategory()};
}

}  // namespace tolmere

template <>
struct std::is_error_code_enum<tolmere::ServiceErrc> : std::true_type {};
