#include "http/access.h"

namespace tolmere::http {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Runs through every byte of given whatever the first difference, so the
// time taken tells nothing about how much of secret was guessed; the
// accumulator is volatile so that the compiler cannot stop at the first one.
bool sameSecret(std::string_view given, std::string_view secret) {
  volatile unsigned char diff = given.size() != secret.size() ? 1 : 0;
  for (size_t i = 0; i < given.size(); ++i) {
    const unsigned char s = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
    diff = diff | (static_cast<unsigned char>(given[i]) ^ s);
  }
  return diff == 0;
}

}  // namespace

bool isOpenResource(std::string_view method, std::string_view path) {
  return (method == "GET" || method == "HEAD") &&
         (path == "/health" || path == "/ui" || path.starts_with("/ui/"));
}

bool requestAuthorized(std::string_view method, std::string_view path,
                       std::span<const std::string_view> authorization, std::string_view token) {
  if (token.empty()) return true;
  if (isOpenResource(method, path)) return true;
  if (authorization.size() != 1) return false;
  const std::string_view value = authorization.front();
  constexpr std::string_view kScheme = "Bearer";
  if (value.size() <= kScheme.size() ||
      !equalsIgnoreCase(value.substr(0, kScheme.size()), kScheme) || value[kScheme.size()] != ' ') {
    return false;
  }
  std::string_view credentials = value.substr(kScheme.size());
  while (!credentials.empty() && credentials.front() == ' ') credentials.remove_prefix(1);
  return sameSecret(credentials, token);
}

}  // namespace tolmere::http
