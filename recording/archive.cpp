/*
 * Locates the single SigMF recording inside an uncompressed tar archive and describes it so that
 * its samples can be read in place, by offset, with nothing extracted. describe_archive drives the
 * work: it checks the file and its leading bytes, lists the tar members, lets find_recording pick
 * the metadata and data pair, then loads only the metadata into memory. Selection failures start
 * as TarError, which knows nothing of the path, and leave as InputError with the path added.
 */
#include "recording/archive.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recording/names.hpp"
#include "recording/sigmf_meta.hpp"

namespace recording {

namespace {

constexpr std::string_view kMeta = kMetaSuffix, kData = kDataSuffix;
// A metadata member larger than this is refused before it is read: real ones are kilobytes.
constexpr std::uint64_t kMaxMetaBytes = std::uint64_t{256} << 20;

// Closes the descriptor on every way out, throws included. A copy would close it twice, so keep
// one owner.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string_view> compression_of(const unsigned char *head, std::size_t n) {
  struct Magic {
    const char *name;
    const char *bytes;
    std::size_t length;
  };
  // Lengths are explicit because the xz magic ends in a NUL that strlen would miss. Its literal is
  // split because "\xfd7" would be read as one longer hex escape.
  static constexpr Magic kMagics[] = {
      {"gzip", "\x1f\x8b", 2},         {"bzip2", "BZh", 3},       {"xz", "\xfd" "7zXZ\0", 6},
      {"zstd", "\x28\xb5\x2f\xfd", 4}, {"lz4", "\x04\x22\x4d\x18", 4}, {"lzip", "LZIP", 4},
      {"compress", "\x1f\x9d", 2},
  };
  for (const Magic &m : kMagics)
    if (n >= m.length && std::memcmp(head, m.bytes, m.length) == 0) return m.name;
  return std::nullopt;
}

ArchivedRecording find_recording(const std::vector<TarMember> &members) {
  std::vector<const TarMember *> metas;
  for (const TarMember &m : members) {
    if (m.type == '5' || !ends_with(m.name, kMeta)) continue;
    // As tar itself reads it, a later member of one name replaces the earlier.
    auto same = std::find_if(metas.begin(), metas.end(), [&](const TarMember *o) { return o->name == m.name; });
    // Overwriting the slot keeps a repeated name from counting as two recordings: a.sigmf-meta
    // stored twice leaves one entry, the second.
    if (same != metas.end()) *same = &m;
    else metas.push_back(&m);
  }
  if (metas.empty()) throw TarError("it holds no recording (no member named *.sigmf-meta)");
  if (metas.size() > 1) {
    std::string names;
    for (std::size_t i = 0; i < metas.size() && i < 10; ++i) names += (i ? ", " : "") + metas[i]->name;
    if (metas.size() > 10) names += ", ...";
    throw TarError("it holds " + std::to_string(metas.size()) + " recordings (" + names +
                   "); only an archive of one recording is read");
  }
  const TarMember &meta = *metas[0];
  // Checked after the choice, so a link that replaced an earlier regular file is refused; the
  // earlier one is not used instead.
  if (meta.type != '0') throw TarError("its member " + meta.name + " is not a regular file");
  // The data member: the same path, the suffix in any case.
  const std::string_view base = std::string_view(meta.name).substr(0, meta.name.size() - kMeta.size());
  const TarMember *data = nullptr;
  // The length test relies on both suffixes being equally long. For x/a.sigmf-meta (14 characters,
  // base x/a) it rejects x/ab.sigmf-data, which has the right start and end but 15 characters.
  for (const TarMember &m : members)
    if (m.type != '5' && m.name.size() == meta.name.size() && m.name.starts_with(base) &&
        ends_with(m.name, kData))
      data = &m;  // the last of one name, as above
  if (!data) throw TarError("it holds " + meta.name + " but no " + std::string(base) + std::string(kData));
  if (data->type != '0') throw TarError("its member " + data->name + " is not a regular file");
  return {meta, *data};
}

void describe_archive(Recording &rec, const std::string &path) {
  // Non-blocking, so that a FIFO is refused rather than waited on: an archive is read in place.
  const Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) throw InputError("cannot open " + path + ": " + errno_text(), errno, path);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw InputError("cannot read " + path + ": " + errno_text(), errno, path);
  if (S_ISDIR(st.st_mode)) throw InputError("cannot read " + path + ": it is a directory", EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw InputError(path + ": not a regular file; SigMF archives are read from regular files");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[kMagicBytes] = {};
  // A file shorter than the buffer is read only to its size, and compression_of gets that count,
  // so the zero padding is never matched.
  const std::size_t got = size < kMagicBytes ? static_cast<std::size_t>(size) : kMagicBytes;
  if (!pread_all(f.fd, 0, head, got)) throw InputError("cannot read " + path + ": " + errno_text(), errno, path);
  if (const auto how = compression_of(head, got))
    throw InputError(path + ": the SigMF archive is compressed (" + std::string(*how) +
                     "), which is not read; decompress it first");
  ArchivedRecording found;
  try {
    found = find_recording(tar_members_of_fd(f.fd, size));
  } catch (const TarError &e) {
    throw InputError("SigMF archive " + path + ": " + e.what());
  }
  // Tested before the buffer is allocated, since the size comes from the archive. Exactly 256 MiB
  // still passes.
  if (found.meta.size > kMaxMetaBytes)
    throw InputError("SigMF archive " + path + ": its " + found.meta.name + " passes 256 MiB");
  std::string text(static_cast<std::size_t>(found.meta.size), '\0');
  if (!pread_all(f.fd, found.meta.offset, text.data(), text.size()))
    throw InputError(path + " shrank while being read");
  rec.kind = Kind::archive;
  rec.meta_path = path + ":" + found.meta.name;  // what the metadata's messages name
  check_sigmf_meta(rec, std::move(text));
  // The path:member label served only the check above; from here both paths name the archive
  // itself, and the offset and size select the samples within it.
  rec.meta_path = path;
  rec.data_path = path;
  rec.data_offset = found.data.offset;
  rec.data_bytes = found.data.size;
}

}  // namespace recording
