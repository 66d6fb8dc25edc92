/*
 * Turns a path into a filled-in Recording in two steps that must run in order. describe_recording
 * picks a branch by the path's name and fills in the metadata, the datatype and where the samples
 * start. open_data then uses those fields to open the samples' file, check its length against them
 * and write the sizes back. open_recording runs both and keeps only the description, while a
 * caller that reads samples holds the DataFile itself, whose destructor closes the descriptor.
 */
#include "recording/recording.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "recording/archive.hpp"
#include "recording/collection.hpp"
#include "recording/datatypes.hpp"
#include "recording/names.hpp"
#include "recording/sigmf_meta.hpp"

namespace recording {

Recording describe_recording(const std::string &path, std::optional<thresh_datatype> given,
                             std::string_view who, bool keep_texts) {
  Recording rec;
  rec.keep_texts = keep_texts;
  switch (const Name name = name_of(path)) {
    case Name::sigmf_archive:
      describe_archive(rec, path);
      // Compared only now, because the stored datatype is known once the metadata has been read.
      if (given && *given != rec.datatype) throw contradiction(who, *given, rec.datatype, rec.meta_path);
      return rec;
    case Name::compressed:
      throw InputError(path + ": compressed SigMF files are not read; decompress it first");
    case Name::sigmf_collection:
      throw collection_refusal(path);
    case Name::sigmf_meta:
    case Name::sigmf_data:
      rec.kind = Kind::sigmf_pair;
      // Either file of the pair may be named; the other path is derived from it, and the metadata
      // is read in both cases.
      rec.meta_path = name == Name::sigmf_meta ? path : partner_of(path);
      rec.data_path = name == Name::sigmf_data ? path : partner_of(path);
      read_sigmf_meta(rec);
      if (given && *given != rec.datatype) throw contradiction(who, *given, rec.datatype, rec.meta_path);
      return rec;
    case Name::raw:
      break;
  }
  rec.data_path = path;
  rec.datatype = given ? *given : raw_datatype(path);
  return rec;
}

DataFile::~DataFile() {
  // Leaves alone both the -1 of a file never opened and the 0 that open_data stores for standard
  // input.
  if (fd > STDERR_FILENO) ::close(fd);
}

void open_data(Recording &rec, DataFile &data, const std::string &name, Streams streams,
               int (*open_file)(const char *path, int flags)) {
  const std::string &path = rec.data_path;
  data.name = name;
  data.offset = rec.data_offset;
  // With regular_only, "-" is an ordinary file name.
  if (path == "-" && streams == Streams::streams) {
    data.fd = STDIN_FILENO;
  } else {
    // Regular files only: non-blocking, so that a FIFO is refused below rather than waited on.
    const int flags = O_RDONLY | O_CLOEXEC | (streams == Streams::regular_only ? O_NONBLOCK : 0);
    data.fd = open_file ? open_file(path.c_str(), flags) : ::open(path.c_str(), flags);
    if (data.fd < 0) throw InputError("cannot open " + name + ": " + errno_text(), errno, path);
  }
  if (::fstat(data.fd, &data.st) != 0) throw InputError("cannot read " + name + ": " + errno_text(), errno, path);
  // Opening a directory read-only succeeds, so it has to be caught here.
  if (S_ISDIR(data.st.st_mode)) throw InputError("cannot read " + name + ": it is a directory", EISDIR, path);
  const bool regular = S_ISREG(data.st.st_mode);
  if (!regular && streams == Streams::regular_only)
    throw InputError(name + ": not a regular file; recordings are read from regular files");
  // A regular file is read from its start; standard input redirected from a file part-way
  // through is read from where it stands instead, as a stream.
  if (!regular || ::lseek(data.fd, 0, SEEK_CUR) != 0) return;
  const auto file = static_cast<std::uint64_t>(data.st.st_size);
  // An archive's length stays as described, since other tar content may follow the samples;
  // otherwise they run to the file's end.
  if (rec.kind != Kind::archive) rec.data_bytes = file > rec.data_offset ? file - rec.data_offset : 0;
  // The first test keeps the subtraction in the second from wrapping.
  if (file < rec.data_offset || file - rec.data_offset < rec.data_bytes)
    throw InputError(name + ": the file ends before the recording's samples do");
  const std::uint64_t width = thresh_datatype_bytes(rec.datatype);
  // Ten bytes of cf32_le, 8 per sample, leave 2 and are refused.
  if (const std::uint64_t left = rec.data_bytes % width) throw partial_sample(name, left, rec.datatype);
  rec.samples = rec.data_bytes / width;
  // Subtracting on both sides avoids overflow: at core_offset 2^64 - 1, one sample passes (0 > 0
  // is false) and two fail (1 > 0).
  if (rec.samples > 0 && rec.samples - 1 > UINT64_MAX - rec.core_offset)  // the last number past 2^64 - 1
    throw InputError(name + ": its " + std::to_string(rec.samples) + " samples numbered from core:offset " +
                     std::to_string(rec.core_offset) + " on pass 2^64 - 1");
  // Reached only after every check; a stream returns earlier, with sized false and data.size 0.
  rec.sized = true;
  data.size = rec.data_bytes;
  ::posix_fadvise(data.fd, static_cast<off_t>(rec.data_offset), static_cast<off_t>(rec.data_bytes),
                  POSIX_FADV_SEQUENTIAL);
}

Recording open_recording(const std::string &path, std::optional<thresh_datatype> given, std::string_view who,
                         bool keep_texts) {
  Recording rec = describe_recording(path, given, who, keep_texts);
  DataFile data;
  open_data(rec, data, rec.data_path, Streams::regular_only);
  return rec;
}

}  // namespace recording
