// SigMF archives: a tar file holding a recording's .sigmf-meta and .sigmf-data as members, read in
// place. Which recording an archive holds, and what a compressed one is, by its first bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "recording/recording.hpp"
#include "recording/tar.hpp"

namespace recording {

// The compressor whose magic number begins `head` (its first `n` bytes): "gzip", "bzip2", "xz",
// "zstd", "lz4", "lzip" or "compress"; nothing for any other bytes, a tar's among them.
std::optional<std::string_view> compression_of(const unsigned char *head, std::size_t n);

// The bytes of a file's start that compression_of needs.
inline constexpr std::size_t kMagicBytes = 6;

struct ArchivedRecording {
  TarMember meta, data;  // NAME.sigmf-meta and the NAME.sigmf-data beside it
};

// The one recording among an archive's `members`: its only member named *.sigmf-meta (in any
// case) and the *.sigmf-data of the same path. Throws TarError for an archive with no metadata
// member, with several (naming them), without the data member, or whose metadata or data is not a
// regular member.
ArchivedRecording find_recording(const std::vector<TarMember> &members);

// Describes the SigMF archive at `path` in `rec`, reading only its headers and its metadata
// member: kind archive, meta_path and data_path the archive, data_offset and data_bytes its data
// member's; the metadata checked as a .sigmf-meta's is (its messages name "PATH:MEMBER"). Throws
// InputError, in one line naming `path`: not a regular file, compressed (by its first bytes), not
// a tar, cut short, or holding no recording or several.
void describe_archive(Recording &rec, const std::string &path);

}  // namespace recording
