/*
 * Writes and reads tar archives as 512-byte blocks: a header, then the member's bytes padded with
 * zeros, and two zero blocks at the end. TarWriter sends its output through sink_ and puts a PAX
 * record ahead of a path too long for the name field; finish comes after the last member. readTar
 * walks an archive held in memory, carries path and size overrides from extension headers to the
 * next ordinary member, and passes that member to visit. Its result is empty on success and
 * otherwise describes the error.
 */
#include "base/tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace tolmere {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameField = 100;
constexpr size_t kPrefixField = 155;

struct Field {
  size_t offset;
  size_t size;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeFlag = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 8};  // magic and version
constexpr Field kPrefix{345, kPrefixField};

// The outer modulo turns a full block of padding into none: 512 gives 0, while 513 gives 511.
size_t padding(uint64_t size) { return static_cast<size_t>((kBlock - size % kBlock) % kBlock); }

// Writes value as zero-padded octal filling the field but its last byte
// (a NUL).
void putOctal(std::array<char, kBlock>& b, Field f, uint64_t value) {
  // Digits are filled from the right, so 0644 in an 8-byte field becomes 0000644 and a NUL.
  for (size_t i = f.size - 1; i-- > 0;) {
    b[f.offset + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  b[f.offset + f.size - 1] = '\0';
}

// Writes no terminator: shorter text is followed by the zeros already in the block, and text that
// fills the field has none.
void putText(std::array<char, kBlock>& b, Field f, std::string_view s) {
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!s.empty()) std::memcpy(b.data() + f.offset, s.data(), std::min(s.size(), f.size));
}

// Both checksum forms tar programs have written: bytes as unsigned and as
// signed, with the checksum field counted as spaces.
std::pair<int64_t, int64_t> checksums(std::string_view block) {
  int64_t u = 0;
  int64_t s = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool inField = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.size;
    const char c = inField ? ' ' : block[i];
    u += static_cast<unsigned char>(c);
    s += static_cast<signed char>(c);
  }
  return {u, s};
}

// Without a NUL, find returns npos and the whole field is kept, as for a name of exactly 100
// bytes.
std::string_view cString(std::string_view s) { return s.substr(0, s.find('\0')); }

// A numeric field: octal digits (spaces and NULs around them), or GNU's
// base-256 form (first byte's high bit set). nullopt when malformed.
std::optional<uint64_t> number(std::string_view block, Field f) {
  const std::string_view s = block.substr(f.offset, f.size);
  uint64_t v = 0;
  if (static_cast<unsigned char>(s[0]) & 0x80) {
    if (static_cast<unsigned char>(s[0]) & 0x40) return std::nullopt;  // negative
    v = static_cast<unsigned char>(s[0]) & 0x3f;
    for (size_t i = 1; i < s.size(); ++i) {
      // v is below 2^55 after this check, so shifting in another byte keeps it below 2^63.
      if (v >> 55) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(s[i]);
    }
    return v;
  }
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '7'; ++i) {
    // v is below 2^60 after this check, so another octal digit keeps it below 2^63.
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(s[i] - '0');
    any = true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] != ' ' && s[i] != '\0') return std::nullopt;
  }
  // A field of just spaces and NULs reads as 0 rather than as malformed.
  return any ? std::optional<uint64_t>(v) : std::optional<uint64_t>(0);
}

bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

bool validHeader(std::string_view block) {
  const auto stored = number(block, kChecksum);
  if (!stored) return false;
  const auto [u, s] = checksums(block);
  return static_cast<int64_t>(*stored) == u || static_cast<int64_t>(*stored) == s;
}

// The records of a PAX extended header ("LEN key=value\n" each) that matter
// here: path and size. False when a record is malformed.
struct PaxRecords {
  // The flags tell an override from its absence, since an empty path or a zero size can also be a
  // recorded value.
  bool hasPath = false;
  std::string path;
  bool hasSize = false;
  uint64_t size = 0;
};
bool parsePax(std::string_view data, PaxRecords& out) {
  while (!data.empty()) {
    size_t len = 0;
    size_t i = 0;
    // Stopping once len reaches data.size() keeps a long run of digits from overflowing it; a
    // digit left over then fails the space check below.
    while (i < data.size() && data[i] >= '0' && data[i] <= '9' && len < data.size()) {
      len = len * 10 + static_cast<size_t>(data[i] - '0');
      ++i;
    }
    // The order matters: len is checked against data.size() before data[len - 1] is read, and len
    // > i + 1 keeps the subtraction below from wrapping.
    if (i == 0 || i >= data.size() || data[i] != ' ' || len <= i + 1 || len > data.size() ||
        data[len - 1] != '\n') {
      return false;
    }
    // LEN counts the entire record, itself included: in "11 path=ab\n", i is 2 and the record is
    // the 11 - 2 - 2 = 7 bytes "path=ab".
    const std::string_view record = data.substr(i + 1, len - i - 2);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      out.hasPath = true;
      out.path = std::string(value);
    }
    if (key == "size") {
      uint64_t n = 0;
      // Eighteen decimal digits fit in 64 bits, so n cannot overflow.
      if (value.empty() || value.size() > 18) return false;
      for (const char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      out.hasSize = true;
      out.size = n;
    }
    data.remove_prefix(len);
  }
  return true;
}

std::string paxRecord(std::string_view key, std::string_view value) {
  const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // The length includes its own digits, so it is recomputed until it settles: a body of 98 goes
  // from 99 to 100 to 101.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string cleanPath(std::string_view p) {
  // "././/a/" becomes "a". A slash at the very front, with no "./" before it, stays so that
  // tarPathProblem can report it.
  while (p.starts_with("./")) {
    p.remove_prefix(2);
    while (p.starts_with('/')) p.remove_prefix(1);
  }
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

std::string tarPathProblem(std::string_view path) {
  if (path.empty() || path == ".") return "empty path";
  if (path.find('\0') != std::string_view::npos) return "NUL in path";
  if (path.front() == '/') return "absolute path";
  // Catches drive prefixes such as C:, and with them any other path whose second byte is a colon.
  if (path.size() >= 2 && path[1] == ':') return "absolute path";
  size_t start = 0;
  // Whole elements are compared, so "a..b" passes and "a/../b" does not. The last element sets
  // start past path.size(), which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element == "..") return "path leaves the archive's folder";
    start = end + 1;
  }
  return "";
}

void TarWriter::header(std::string_view path, char typeFlag, uint64_t size, int64_t mtime, int mode,
                       std::string_view linkTarget) {
  if (path.size() > kNameField) {
    const std::string pax = paxRecord("path", path);
    // The name is at most 11 + 80 = 91 bytes, within the name field, so the nested header call
    // does not recurse again.
    std::string shortName = "PaxHeaders/" + std::string(path.substr(0, 80));
    header(shortName, 'x', pax.size(), mtime, 0644, {});
    data(pax);
    // The name field gets the last 100 bytes; a reader that knows PAX takes the full path from the
    // record instead.
    path = path.substr(path.size() - std::min<size_t>(path.size(), kNameField));
  }
  std::array<char, kBlock> b{};
  putText(b, kName, path);
  putOctal(b, kMode, static_cast<uint64_t>(mode));
  putOctal(b, kUid, 0);
  putOctal(b, kGid, 0);
  putOctal(b, kSize, size);
  // A negative time would turn into a huge unsigned value, so it is stored as 0.
  putOctal(b, kMtime, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  b[kTypeFlag] = typeFlag;
  putText(b, kLinkName, linkTarget);
  putText(b, kMagic,
          std::string_view("ustar\0"
                           "00",
                           8));
  // Summed after the other fields are filled in, since a later change to them would invalidate it.
  const int64_t sum = checksums(std::string_view(b.data(), kBlock)).first;
  // Six octal digits and a NUL, then the space below. The largest possible sum, 512 * 255 =
  // 130560, fits in six digits.
  putOctal(b, {kChecksum.offset, 7}, static_cast<uint64_t>(sum));
  b[kChecksum.offset + 7] = ' ';
  sink_(std::string_view(b.data(), kBlock));
}

void TarWriter::data(std::string_view bytes) {
  sink_(bytes);
  static constexpr std::array<char, kBlock> kZeros{};
  if (const size_t pad = padding(bytes.size())) sink_(std::string_view(kZeros.data(), pad));
}

void TarWriter::addFile(std::string_view path, std::string_view bytes, int64_t mtime, int mode) {
  header(path, '0', bytes.size(), mtime, mode, {});
  data(bytes);
}

void TarWriter::addRaw(std::string_view path, char typeFlag, std::string_view bytes,
                       std::string_view linkTarget) {
  header(path, typeFlag, bytes.size(), 0, 0644, linkTarget);
  data(bytes);
}

void TarWriter::finish() {
  static constexpr std::array<char, 2 * kBlock> kEnd{};
  sink_(std::string_view(kEnd.data(), kEnd.size()));
}

bool looksLikeTar(std::string_view bytes) {
  // The checksum decides, not the magic, so archives without the ustar magic are recognised too.
  return bytes.size() >= kBlock && !allZero(bytes.substr(0, kBlock)) &&
         validHeader(bytes.substr(0, kBlock));
}

std::string readTar(std::string_view archive, const std::function<void(const TarMember&)>& visit) {
  // These overrides outlive a loop pass: extension headers fill them and the next ordinary member
  // uses them up.
  PaxRecords pax;
  bool hasLongName = false;
  std::string longName;
  size_t members = 0;
  size_t pos = 0;
  while (pos < archive.size()) {
    const std::string at = " at byte " + std::to_string(pos);
    if (archive.size() - pos < kBlock) return "archive truncated" + at;
    const std::string_view block = archive.substr(pos, kBlock);
    // One zero block is enough to end the archive; bytes after it are not looked at.
    if (allZero(block)) return "";
    if (!validHeader(block)) return "bad header checksum" + at;
    // Extension headers count towards the limit as well.
    if (++members > kTarMaxMembers)
      return "more than " + std::to_string(kTarMaxMembers) + " members";
    std::optional<uint64_t> size = number(block, kSize);
    if (!size) return "bad size field" + at;
    const char type = block[kTypeFlag];
    const bool extension = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    // A PAX size describes the coming member, so an extension header in between keeps the size
    // from its own field.
    if (pax.hasSize && !extension) size = pax.size;
    const size_t start = pos + kBlock;
    // Comparing with the bytes left avoids computing start + *size, which a huge size could
    // overflow.
    if (*size > archive.size() - start) return "member truncated" + at;
    const std::string_view bytes = archive.substr(start, static_cast<size_t>(*size));
    pos = start + static_cast<size_t>(*size) + padding(*size);
    // Padding may be missing after the last member's bytes; pos then stops at the archive's end.
    if (pos > archive.size()) pos = archive.size();
    if (extension) {
      if (bytes.size() > kTarMaxExtendedHeader) return "extended header too large" + at;
      // Types g and K are stepped over without effect; x and L are the ones whose contents are
      // used.
      if (type == 'x' && !parsePax(bytes, pax)) return "bad extended header" + at;
      if (type == 'L') {
        hasLongName = true;
        longName = std::string(cString(bytes));
      }
      continue;
    }
    TarMember m;
    std::string raw;
    // A PAX path outranks a GNU long name, and both outrank the name and prefix fields.
    if (pax.hasPath) {
      raw = pax.path;
    } else if (hasLongName) {
      raw = longName;
    } else {
      raw = std::string(cString(block.substr(kName.offset, kName.size)));
      // GNU's own magic has a space after "ustar", and that format uses the prefix bytes for other
      // data.
      const bool posix = block.substr(kMagic.offset, 6) == std::string_view("ustar\0", 6);
      const std::string_view prefix = cString(block.substr(kPrefix.offset, kPrefix.size));
      if (posix && !prefix.empty()) raw = std::string(prefix) + "/" + raw;
    }
    // Cleared once used, so an override applies to a single member.
    pax = PaxRecords{};
    hasLongName = false;
    // Noted before cleanPath strips the slash, which marks a directory when the type is '0' or
    // NUL.
    const bool trailingSlash = !raw.empty() && raw.back() == '/';
    m.path = cleanPath(raw);
    m.data = bytes;
    m.mtime = static_cast<int64_t>(number(block, kMtime).value_or(0));
    if (type == '5' || ((type == '0' || type == '\0') && trailingSlash)) {
      m.kind = TarKind::kDirectory;
    } else if (type == '0' || type == '\0' || type == '7') {
      m.kind = TarKind::kFile;
    } else {
      m.kind = TarKind::kOther;
      m.problem = type == '1' || type == '2' ? "link, not a regular file" : "not a regular file";
    }
    // A member with a problem is still visited, so the visitor must check problem before using the
    // path.
    if (m.problem.empty()) m.problem = tarPathProblem(m.path);
    visit(m);
  }
  // Running out of bytes at a block boundary without a zero block also counts as success.
  return "";
}

}  // namespace tolmere
