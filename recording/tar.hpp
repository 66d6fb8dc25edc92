// The members of a tar file, read from its headers alone, so that a member's data can be read in
// place at its byte offset. The headers are parsed here rather than by libarchive (Debian's tar
// library), whose reader hands out a member's bytes through its own buffers and tells where its
// header starts, not where its data does (pax and long-name blocks may lie between); the data is
// mapped or read straight from the tar instead. Read: POSIX
// ustar, pax extended headers (path, size), GNU long names and base-256 sizes, v7 headers; every
// field is checked and every length bounded by the file's size.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace recording {

// The tar file's fault, without the file's name (the caller adds it).
struct TarError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TarMember {
  std::string name;          // its path in the tar, as a pax path, a GNU long name or prefix/name give it
  std::uint64_t offset = 0;  // byte offset of its data in the tar file
  std::uint64_t size = 0;    // bytes of data
  char type = '0';           // the typeflag: '0' a regular file ('\0' and '7' read as '0'), '5' a directory, ...
};

// Reads `bytes` bytes at `offset` of the tar file into `to`; false when fewer are there.
using TarRead = bool (*)(void *context, std::uint64_t offset, void *to, std::size_t bytes);

// The members of the tar file of `size` bytes that `read` reads, in the file's order, up to its
// end-of-archive block or its end; throws TarError for a header that is not a tar header (bad
// checksum, bad number), a member or extended header reaching past the end, a long name or
// pax header longer than 1 MiB, or more than 100000 members.
std::vector<TarMember> tar_members(std::uint64_t size, TarRead read, void *context);

// Reads `bytes` bytes at `offset` of the file open at `fd` into `to`, retrying interrupted and
// short reads; false at a read error or when the file ends first.
bool pread_all(int fd, std::uint64_t offset, void *to, std::size_t bytes);

// tar_members of the file open at descriptor `fd`, `size` bytes long, read with pread.
std::vector<TarMember> tar_members_of_fd(int fd, std::uint64_t size);

}  // namespace recording
