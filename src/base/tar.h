// Tar archives in memory: a writer of POSIX ustar members (a PAX extended
// header carries a path longer than the ustar name field) and a reader that
// accepts ustar, PAX and GNU archives and refuses any member that could
// escape the folder it is extracted into. Pure: no I/O, safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmere {

// The member kinds a reader reports; everything that is neither a regular
// file nor a directory is kOther (links, devices, fifos...).
enum class TarKind { kFile, kDirectory, kOther };

// Appends members to an archive handed out in pieces through a sink.
class TarWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit TarWriter(Sink sink) : sink_(std::move(sink)) {}

  // One regular file. path is '/'-separated and relative; mtime in seconds
  // since the epoch.
  void addFile(std::string_view path, std::string_view data, int64_t mtime, int mode = 0644);
  // A member of any type flag ('0' file, '2' symbolic link, '3' device...),
  // written as given: for building archives that a reader must refuse.
  void addRaw(std::string_view path, char typeFlag, std::string_view data,
              std::string_view linkTarget = {});
  // The two zero blocks that end an archive.
  void finish();

 private:
  void header(std::string_view path, char typeFlag, uint64_t size, int64_t mtime, int mode,
              std::string_view linkTarget);
  void data(std::string_view bytes);

  Sink sink_;
};

// One member as read. data views the archive's bytes.
struct TarMember {
  std::string path;  // cleaned: no leading "./", no trailing '/'
  TarKind kind = TarKind::kFile;
  std::string_view data;
  int64_t mtime = 0;
  // Why the member is refused ("" when it is usable): an absolute path, a
  // ".." element, a NUL, a link or device. A refused member is still
  // reported so that a caller can say what it left out.
  std::string problem;
};

// Limits of the reader.
inline constexpr size_t kTarMaxExtendedHeader = 1 << 20;  // a PAX or GNU long-name record
inline constexpr size_t kTarMaxMembers = 200'000;

// Reads every member of archive, calling visit for each in order. Returns ""
// when the archive was read to its end (two zero blocks, or the end of the
// bytes on a block boundary), else what stopped the reading ("bad header
// checksum at byte N", "member truncated"...); members before that point
// have been visited.
std::string readTar(std::string_view archive, const std::function<void(const TarMember&)>& visit);

// True when bytes start with a tar header block (a valid header checksum).
bool looksLikeTar(std::string_view bytes);

// "" when path is acceptable as a relative member path, else why not.
std::string tarPathProblem(std::string_view path);

}  // namespace tolmere
