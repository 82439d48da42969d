// Checks on replies and files as bytes: a reply is one well-formed HTTP
// message, a JSON body or file parses, a directory holds what it held.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <map>
#include <string>

#include "harness.h"

namespace e2e {

inline bool isJson(const std::string& text) {
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  return !ec;
}

// raw holds exactly one reply: a status line, headers, a Content-Length that
// counts the body exactly, and a JSON body when the type says so.
inline ::testing::AssertionResult wellFormedReply(const std::string& raw) {
  const HttpResponse r = parseResponse(raw);
  const size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos || r.status < 100) {
    return ::testing::AssertionFailure() << "no status line or header end: " << raw.substr(0, 200);
  }
  if (!r.hasHeader("Content-Length")) {
    return ::testing::AssertionFailure() << "no Content-Length: " << raw.substr(0, end);
  }
  const size_t length = std::stoull(r.header("Content-Length"));
  if (raw.size() - end - 4 != length) {
    return ::testing::AssertionFailure()
           << "Content-Length " << length << " but " << raw.size() - end - 4 << " body bytes";
  }
  if (r.header("Content-Type") == "application/json" && !isJson(r.body)) {
    return ::testing::AssertionFailure() << "JSON body does not parse: " << r.body.substr(0, 200);
  }
  return ::testing::AssertionSuccess();
}

// Every file and directory under root (relative path to content, "<dir>" for
// directories), skipping the subtree `skip` (relative) when given.
inline std::map<std::string, std::string> snapshotTree(const std::string& root,
                                                       const std::string& skip = "") {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (!skip.empty() && rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? "<dir>" : readFile(it->path().string());
  }
  return out;
}

// The "*.md" files directly in dir, name to content.
inline std::map<std::string, std::string> memoryFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".md") && e.is_regular_file()) out[name] = readFile(e.path().string());
  }
  return out;
}

// The names of a map, for failure messages that stay short.
inline std::string namesOf(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + " (" + std::to_string(v.size()) + " bytes) ";
  return out;
}

}  // namespace e2e
