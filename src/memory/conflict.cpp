#include "memory/conflict.h"

#include <algorithm>

bool isSyncConflictName(std::string_view fileName) {
  return tolmere::conflictOwner(fileName).has_value();
}

namespace tolmere {

namespace {

constexpr std::string_view kSyncthingMark = ".sync-conflict-";
// Nextcloud and ownCloud: "name (conflicted copy DATE TIME).ext"; Dropbox:
// "name (WHO's conflicted copy DATE).ext", possibly with " (N)" inside.
constexpr std::string_view kCopyMark = "conflicted copy";

// One step of conflictOwner: the name with the outermost engine mark taken
// out, or nullopt.
std::optional<std::string> stripOneMark(std::string_view name) {
  if (const size_t at = name.find(kSyncthingMark); at != std::string_view::npos && at > 0) {
    // The mark runs to the next dot (date, time and device hold none) or to
    // the end of a name without extension.
    const size_t dot = name.find('.', at + kSyncthingMark.size());
    std::string owner(name.substr(0, at));
    if (dot != std::string_view::npos) owner.append(name.substr(dot));
    return owner;
  }
  const size_t mark = name.rfind(kCopyMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const size_t open = name.rfind(" (", mark);
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  // The extension, if any, follows the closing parenthesis directly.
  const size_t dot = name.rfind('.');
  const size_t end = (dot != std::string_view::npos && dot > mark) ? dot : name.size();
  if (end == 0 || name[end - 1] != ')') return std::nullopt;
  std::string owner(name.substr(0, open));
  owner.append(name.substr(end));
  return owner;
}

std::string_view trimBlank(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The paragraphs of text, each trimmed; blank runs separate them.
std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t eol = std::min(text.find('\n', pos), text.size());
    const bool blank = trimBlank(text.substr(pos, eol - pos)).empty();
    if (!blank && start == std::string_view::npos) start = pos;
    if ((blank || eol == text.size()) && start != std::string_view::npos) {
      out.push_back(trimBlank(text.substr(start, eol - start)));
      start = std::string_view::npos;
    }
    pos = eol + 1;
  }
  return out;
}

// Finds, from `from` on, a line starting with prefix (equal to it when
// exact); *at is then its end.
bool findLine(std::string_view text, size_t from, std::string_view prefix, bool exact, size_t* at) {
  for (size_t pos = from; pos < text.size();) {
    const size_t eol = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, eol - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (exact ? line == prefix : line.starts_with(prefix)) {
      *at = eol;
      return true;
    }
    pos = eol + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> conflictOwner(std::string_view fileName) {
  std::optional<std::string> owner = stripOneMark(fileName);
  if (!owner) return std::nullopt;
  while (std::optional<std::string> next = stripOneMark(*owner)) owner = std::move(next);
  return owner;
}

std::vector<std::string> conflictCopiesOf(const std::vector<std::string>& names,
                                          std::string_view file) {
  std::vector<std::string> copies;
  for (const std::string& name : names) {
    if (const auto owner = conflictOwner(name); owner && *owner == file) copies.push_back(name);
  }
  return copies;
}

bool hasMergeMarkers(std::string_view text) {
  size_t at = 0;
  return findLine(text, 0, "<<<<<<<", false, &at) && findLine(text, at + 1, "=======", true, &at) &&
         findLine(text, at + 1, ">>>>>>>", false, &at);
}

std::string mergeConflictBodies(std::string_view current, const std::vector<std::string>& copies) {
  std::vector<std::string_view> held = paragraphs(current);
  std::string merged(trimBlank(current));
  for (const std::string& copy : copies) {
    for (const std::string_view p : paragraphs(copy)) {
      if (std::find(held.begin(), held.end(), p) != held.end()) continue;
      held.push_back(p);
      if (!merged.empty()) merged.append("\n\n");
      merged.append(p);
    }
  }
  if (!merged.empty()) merged.push_back('\n');
  return merged;
}

}  // namespace tolmere
