// MemoryServer's handling of the copies a file-sync engine leaves beside a
// memory after concurrent edits on two machines.
#include <algorithm>

#include "base/fs.h"
#include "memory/conflict.h"
#include "memory/store.h"
#include "service/server.h"

namespace tolmere {

namespace {

// Drops from a whole result the conflict copies of files that exist (and
// all copies of SOUL.md), windows what is left and collects the copies of
// the memories in the window.
MemoryPage attach(MemoryPage all, const ListWindow& w, const std::string& dir,
                  ConflictCopies* copies) {
  // When the directory cannot be listed, no file counts as a copy: every hit stays, the window
  // still applies and *copies is left as it was.
  const Result<std::vector<std::string>> names = listMarkdownFiles(dir);
  // Gives the owner of a copy that belongs to something else, or nullopt for a file that stands on
  // its own. A copy of SOUL.md counts even while SOUL.md does not exist; any other needs its owner
  // among the names. The binary search relies on the names being sorted.
  const auto attached = [&](const std::string& file) -> std::optional<std::string> {
    std::optional<std::string> owner = conflictOwner(file);
    if (!owner || !names) return std::nullopt;
    if (*owner == kSoulFileName || std::binary_search(names->begin(), names->end(), *owner)) {
      return owner;
    }
    return std::nullopt;
  };
  // Copies go before the total is taken and the window cut, so neither counts them and a page is
  // not left short by them.
  std::erase_if(all.hits, [&](const MemoryHit& h) {
    return attached(h.memory->memory.name + ".md").has_value();
  });
  all.total = all.hits.size();
  // Both values are clamped to the hits left. With 10 hits, offset 8 and limit 5 give from 8 and
  // count 2; offset 20 gives from 10 and count 0, an empty page with the total still 10.
  const size_t from = std::min(w.offset, all.hits.size());
  const size_t count = std::min(all.hits.size() - from, w.limit.value_or(all.hits.size()));
  // The tail goes first, while from still indexes the uncut list.
  all.hits.erase(all.hits.begin() + static_cast<std::ptrdiff_t>(from + count), all.hits.end());
  all.hits.erase(all.hits.begin(), all.hits.begin() + static_cast<std::ptrdiff_t>(from));
  if (!copies || !names) return all;
  for (const std::string& name : *names) {
    const std::optional<std::string> owner = attached(name);
    if (!owner) continue;
    // Copies of a memory outside the window are not reported, so the caller gets entries only for
    // the hits it receives.
    const bool shown = std::any_of(all.hits.begin(), all.hits.end(), [&](const MemoryHit& h) {
      return h.memory->memory.name + ".md" == *owner;
    });
    if (shown) (*copies)[*owner].push_back(name);
  }
  return all;
}

// A linear search, as one of the lists passed here follows the order of a client's request and
// need not be sorted.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Asks for the whole list, since the caller's window can only be cut once the copies are out. The
// journal entry comes from listMemoryPage.
Result<MemoryPage> MemoryServer::listMemoryPageAttached(const ListWindow& window,
                                                        ConflictCopies* copies,
                                                        const MemoryFilter& filter) {
  Result<MemoryPage> all = listMemoryPage(ListWindow{}, filter);
  if (!all) return all;
  return attach(std::move(*all), window, memoryDir, copies);
}

Result<MemoryPage> MemoryServer::searchMemoryPageAttached(std::string_view query, SearchMode mode,
                                                          const ListWindow& window,
                                                          ConflictCopies* copies,
                                                          const MemoryFilter& filter) {
  Result<MemoryPage> all = searchMemoryPage(query, mode, ListWindow{}, filter);
  if (!all) return all;
  return attach(std::move(*all), window, memoryDir, copies);
}

// Unlike attach, this makes no exception for SOUL.md: its copies are listed only when it is itself
// among the names.
Result<ConflictCopies> MemoryServer::allConflictCopies() {
  const Result<std::vector<std::string>> names = listMarkdownFiles(memoryDir);
  if (!names) return names.error();
  ConflictCopies copies;
  for (const std::string& name : *names) {
    const std::optional<std::string> owner = conflictOwner(name);
    if (owner && std::binary_search(names->begin(), names->end(), *owner)) {
      copies[*owner].push_back(name);
    }
  }
  return copies;
}

Result<std::vector<std::string>> MemoryServer::conflictCopies(std::string_view name) {
  const Result<std::string> file = memoryFile(name);
  if (!file) return file.error();
  const Result<std::vector<std::string>> names = listMarkdownFiles(memoryDir);
  if (!names) return names.error();
  return conflictCopiesOf(*names, *file);
}

Result<ResolveResult> MemoryServer::resolveConflict(const ResolveRequest& request) {
  const Result<std::vector<std::string>> copies = conflictCopies(request.name);
  if (!copies) return copies.error();
  if (copies->empty()) return make_error_code(ServiceErrc::noConflict);
  // conflictCopies has already refused an empty name or one with a NUL, so the name needs no
  // second check.
  const std::string file = normaliseMemoryName(request.name);
  ResolveResult result{file, {}, {}};
  // Held until the return, as replaceKeepingVersion requires. The journal and index calls below
  // take mu under it, so code that holds mu must not wait for a file lock.
  std::lock_guard lock(fileLock(file));

  std::vector<std::string> discard = *copies;
  // Stays empty when the memory keeps its own text (discard, or keep naming the memory); its file
  // is then not written.
  std::optional<std::string> text;  // the memory's new file text
  std::string details;
  switch (request.action) {
    case ResolveAction::keep: {
      if (hasNul(request.keep)) return make_error_code(ServiceErrc::badResolve);
      const std::string keep = request.keep.empty() ? file : normaliseMemoryName(request.keep);
      if (keep != file && !contains(*copies, keep)) {
        return make_error_code(ServiceErrc::badResolve);
      }
      // The copy's bytes are taken whole, frontmatter included.
      if (keep != file) {
        Result<std::string> kept = readMemoryBytes(memoryDir, keep);
        if (!kept) return kept.error();
        text = std::move(*kept);
      }
      details = "Kept " + keep;
      break;
    }
    // The memory itself may be missing: the first copy then serves as the base, and there is one
    // because an empty list was refused above. Any other read failure ends the request before a
    // file is changed.
    case ResolveAction::merge: {
      Result<std::string> current = readMemoryBytes(memoryDir, file);
      if (!current && !isNotFound(current.error())) return current.error();
      std::vector<Memory> others;
      std::vector<std::string> bodies;
      for (const std::string& copy : *copies) {
        Result<std::string> bytes = readMemoryBytes(memoryDir, copy);
        if (!bytes) return bytes.error();
        others.push_back(parseMemoryText(copy, *bytes));
        bodies.push_back(others.back().content);
      }
      const Memory base = current ? parseMemoryText(file, *current) : others.front();
      const std::string body =
          request.content ? *request.content : mergeConflictBodies(base.content, bodies);
      // Description and type come from the base alone; the copies contribute only their bodies.
      text = composeMemoryFile(base.description, base.type, body);
      details = "Merged " + std::to_string(copies->size()) + " conflict copies";
      break;
    }
    case ResolveAction::discard: {
      if (!request.copies.empty()) {
        discard.clear();
        // Every name is checked before anything is removed, so one unknown name refuses the whole
        // request.
        for (const std::string& copy : request.copies) {
          if (hasNul(copy)) return make_error_code(ServiceErrc::badResolve);
          const std::string named = normaliseMemoryName(copy);
          if (!contains(*copies, named)) return make_error_code(ServiceErrc::badResolve);
          discard.push_back(named);
        }
      }
      details = "Discarded " + std::to_string(discard.size()) + " conflict copies";
      break;
    }
  }

  // The new text is written before any copy is removed, so a failed write leaves all the copies in
  // place.
  if (text) {
    if (const std::error_code ec = replaceKeepingVersion(
            file, [&] { return writeMemoryText(memoryDir, file, *text).error(); })) {
      return ec;
    }
  }
  for (const std::string& copy : discard) {
    // The version is filed under the memory's name, not the copy's, so it is found among the
    // memory's own versions.
    const Result<std::string> version =
        keepVersionFrom(historyDir, memoryDir, copy, file, historyLimit);
    if (!version) continue;  // never remove a text that could not be kept
    if (removeMemoryFile(memoryDir, copy)) result.discarded.push_back(copy);
  }
  // Holds the copies the request did not name as well as those that could not be kept or removed;
  // the latter are reported here, not as an error.
  for (const std::string& copy : *copies) {
    if (!contains(result.discarded, copy)) result.remaining.push_back(copy);
  }
  logJournal("resolve", file, details);
  // Only the memory's own entry is refreshed at once; the entries of removed copies are left to
  // the queued build.
  refreshIndexEntry(file, true);
  startIndexBuild();
  return result;
}

}  // namespace tolmere
