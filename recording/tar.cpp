#include "recording/tar.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace recording {

namespace {

constexpr std::uint64_t kBlock = 512;
constexpr std::uint64_t kMaxExtended = 1 << 20;  // a pax header or GNU long name: far more than any path
constexpr std::size_t kMaxMembers = 100000;

// The header's fields, by their offsets and widths in POSIX ustar.
struct Field {
  std::size_t at, width;
};
constexpr Field kName{0, 100}, kSize{124, 12}, kChecksum{148, 8}, kMagic{257, 6}, kPrefix{345, 155};
constexpr std::size_t kTypeAt = 156;

std::string_view text(const unsigned char *h, Field f) {
  const char *p = reinterpret_cast<const char *>(h + f.at);
  return {p, strnlen(p, f.width)};
}

// A numeric field: octal digits with leading spaces and a NUL or space after them, or base-256
// (GNU: the first byte's high bit set, then a big-endian number); nothing when it is neither or
// passes 2^63.
std::optional<std::uint64_t> number(const unsigned char *h, Field f) {
  const unsigned char *p = h + f.at, *end = p + f.width;
  std::uint64_t v = 0;
  if (*p & 0x80) {
    if (*p != 0x80) return std::nullopt;  // a negative or a too-large base-256 number
    for (++p; p != end; ++p) {
      if (v >> 55) return std::nullopt;
      v = v << 8 | *p;
    }
    return v;
  }
  while (p != end && *p == ' ') ++p;
  const unsigned char *digits = p;
  for (; p != end && *p >= '0' && *p <= '7'; ++p) {
    if (v >> 60) return std::nullopt;
    v = v << 3 | (*p - '0');
  }
  if (p == digits) return std::nullopt;
  for (; p != end; ++p)
    if (*p != ' ' && *p != '\0') return std::nullopt;
  return v;
}

// True when the header's checksum field holds the sum of its bytes, the field counted as spaces,
// summed unsigned (POSIX) or signed (some old writers).
bool checksum_ok(const unsigned char *h) {
  const auto want = number(h, kChecksum);
  if (!want) return false;
  std::uint64_t sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.at && i - kChecksum.at < kChecksum.width;
    const unsigned char c = in_field ? ' ' : h[i];
    sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return *want == sum || static_cast<std::int64_t>(*want) == signed_sum;
}

// The value of `key` among the pax records in `records` ("LEN key=value\n" each), when there.
std::optional<std::string> pax_value(std::string_view records, std::string_view key) {
  std::optional<std::string> found;
  while (!records.empty()) {
    std::size_t length = 0, i = 0;
    for (; i < records.size() && records[i] >= '0' && records[i] <= '9' && i < 20; ++i)
      length = length * 10 + static_cast<std::size_t>(records[i] - '0');
    if (i == 0 || i >= records.size() || records[i] != ' ' || length <= i + 1 || length > records.size() ||
        records[length - 1] != '\n')
      throw TarError("a pax extended header is malformed");
    const std::string_view record = records.substr(i + 1, length - i - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) throw TarError("a pax extended header is malformed");
    if (record.substr(0, eq) == key) found = std::string(record.substr(eq + 1));  // the last one holds
    records.remove_prefix(length);
  }
  return found;
}

bool read_fd(void *context, std::uint64_t offset, void *to, std::size_t bytes) {
  return pread_all(*static_cast<int *>(context), offset, to, bytes);
}

}  // namespace

bool pread_all(int fd, std::uint64_t offset, void *to, std::size_t bytes) {
  auto *p = static_cast<unsigned char *>(to);
  while (bytes) {
    const ssize_t n = ::pread(fd, p, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<TarMember> tar_members(std::uint64_t size, TarRead read, void *context) {
  std::vector<TarMember> members;
  std::optional<std::string> long_name, pax_path;
  std::uint64_t pax_size = 0;  // when has_pax_size
  bool has_pax_size = false;
  unsigned char h[kBlock];
  std::uint64_t at = 0;
  while (size - at >= kBlock) {
    if (!read(context, at, h, kBlock)) throw TarError("cannot read the header at byte " + std::to_string(at));
    if (std::all_of(h, h + kBlock, [](unsigned char c) { return c == 0; })) return members;  // end of archive
    if (!checksum_ok(h)) throw TarError("the block at byte " + std::to_string(at) + " is not a tar header");
    const auto field_size = number(h, kSize);
    if (!field_size) throw TarError("the header at byte " + std::to_string(at) + " has no valid size");
    const char type = h[kTypeAt] == '\0' || h[kTypeAt] == '7' ? '0' : static_cast<char>(h[kTypeAt]);
    // Only regular members' data follows as stored: links and directories have none.
    const bool has_data = type != '1' && type != '2' && type != '3' && type != '4' && type != '5' && type != '6';
    std::uint64_t bytes = has_data ? *field_size : 0;
    if (type != 'x' && type != 'g' && type != 'L' && type != 'K' && has_pax_size && has_data) bytes = pax_size;
    const std::uint64_t data = at + kBlock;
    if (bytes > size - data)
      throw TarError("it is cut short: a member at byte " + std::to_string(at) + " needs " + std::to_string(bytes) +
                     " bytes, " + std::to_string(size - data) + " are left");
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      if (bytes > kMaxExtended) throw TarError("an extended header at byte " + std::to_string(at) + " passes 1 MiB");
      std::string body(bytes, '\0');
      if (!read(context, data, body.data(), body.size()))
        throw TarError("cannot read the extended header at byte " + std::to_string(at));
      if (type == 'x') {
        pax_path = pax_value(body, "path");
        if (const auto s = pax_value(body, "size")) {
          char *end = nullptr;
          errno = 0;
          const unsigned long long v = std::strtoull(s->c_str(), &end, 10);
          if (s->empty() || *end != '\0' || errno != 0 || (*s)[0] < '0' || (*s)[0] > '9')
            throw TarError("a pax extended header's size is not a number");
          pax_size = v;
          has_pax_size = true;
        }
      } else if (type == 'L') {
        long_name = std::string(body.c_str());  // NUL-terminated within its data
      }  // 'g' applies to the members after it only in fields we do not read; 'K' names a link's target
    } else {
      if (members.size() == kMaxMembers) throw TarError("it holds more than 100000 members");
      TarMember m;
      if (pax_path) {
        m.name = *pax_path;
      } else if (long_name) {
        m.name = *long_name;
      } else {
        // POSIX ustar ("ustar\0") splits a long path into prefix and name; GNU ("ustar  ") does not.
        const std::string_view prefix = text(h, kPrefix);
        m.name = text(h, kMagic) == "ustar" && !prefix.empty() ? std::string(prefix) + "/" : "";
        m.name += text(h, kName);
      }
      m.offset = data;
      m.size = bytes;
      m.type = type;
      members.push_back(std::move(m));
      long_name.reset();
      pax_path.reset();
      has_pax_size = false;
    }
    // The data fills whole blocks; the padding of the last one may be cut off at the file's end.
    const std::uint64_t padded = bytes + (kBlock - bytes % kBlock) % kBlock;
    at = data + std::min(padded, size - data);
  }
  // Fewer than a block's bytes left: the zeros of a cut end-of-archive, or a header cut short.
  const auto left = static_cast<std::size_t>(size - at);
  if (left && !read(context, at, h, left)) throw TarError("cannot read its last " + std::to_string(left) + " bytes");
  if (!std::all_of(h, h + left, [](unsigned char c) { return c == 0; }))
    throw TarError("it is cut short: its last " + std::to_string(left) + " bytes are part of a header");
  return members;
}

std::vector<TarMember> tar_members_of_fd(int fd, std::uint64_t size) { return tar_members(size, read_fd, &fd); }

}  // namespace recording
