// Result<T>: a value or the std::error_code that prevented it.
#pragma once

#include <cerrno>
#include <system_error>
#include <utility>

namespace tolmere {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(std::error_code error) : error_(error) {}

  explicit operator bool() const { return !error_; }
  const std::error_code& error() const { return error_; }

  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  std::error_code error_;
};

// The error_code for an errno value.
inline std::error_code errnoError(int e) { return {e, std::generic_category()}; }

// True when the error means "no such file or directory".
inline bool isNotFound(const std::error_code& e) {
  return e == std::errc::no_such_file_or_directory;
}

}  // namespace tolmere
