/*
 * Gives the service's failure codes their text: make_error_code() pairs a ServiceErrc with the
 * category returned here, and error_code::message() then comes back to the switch below.
 */
#include "service/errors.h"

#include <string>

namespace tolmere {

namespace {

class ServiceCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tolmere"; }
  std::string message(int e) const override {
    switch (static_cast<ServiceErrc>(e)) {
      case ServiceErrc::nameRequired:
        return "memory name required";
      case ServiceErrc::queryRequired:
        return "query required";
      case ServiceErrc::memoryChanged:
        return "memory changed";
      case ServiceErrc::memoryExists:
        return "memory exists";
      case ServiceErrc::badVersion:
        return "not a version id";
      case ServiceErrc::unknownImport:
        return "unknown import format";
      case ServiceErrc::exportTooLarge:
        return "export too large";
      case ServiceErrc::noConflict:
        return "no conflict copies";
      case ServiceErrc::badResolve:
        return "not a resolution";
    }
    // Reached by a number that has no enumerator, such as 0 or 10.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& serviceCategory() {
  // Error categories compare by address, so every code must refer to this one object.
  static const ServiceCategory category;
  return category;
}

}  // namespace tolmere
