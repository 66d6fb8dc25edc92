#include "input/source.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace detect {

namespace {

void open_data(Input &in, const std::string &path) {
  if (path == "-") {
    in.fd = STDIN_FILENO;
    in.name = "standard input";
  } else {
    in.name = "input " + path;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw InputError("cannot open " + in.name + ": " + errno_text());
  }
  if (::fstat(in.fd, &in.st) != 0) throw InputError("cannot read " + in.name + ": " + errno_text());
  if (S_ISDIR(in.st.st_mode)) throw InputError("cannot read " + in.name + ": it is a directory");
  // A regular file is mapped from its start; standard input redirected from a file part-way
  // through is read from where it stands instead.
  if (S_ISREG(in.st.st_mode) && ::lseek(in.fd, 0, SEEK_CUR) == 0) {
    in.size = static_cast<std::uint64_t>(in.st.st_size);
    if (in.size % kSampleBytes)
      throw InputError(in.name + ": the last " + std::to_string(in.size % kSampleBytes) +
                       " bytes are not a whole cf32 sample (8 bytes)");
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
}

}  // namespace

Input::~Input() {
  if (fd > STDERR_FILENO) ::close(fd);
}

bool Source::holds(const std::string &path) const {
  struct stat st;
  // Standard output only when a file: a terminal or socket may well serve as input and output.
  const bool known = path == "-" ? ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)
                                 : ::stat(path.c_str(), &st) == 0;
  auto same = [&](const struct stat &other) { return st.st_dev == other.st_dev && st.st_ino == other.st_ino; };
  return known && (same(data.st) || (recording && same(meta_st)));
}

void open_source(Source &src, const std::string &path) {
  if (path.ends_with(".sigmf"))
    throw InputError(path + ": SigMF archives are not read; extract the .sigmf-meta and .sigmf-data");
  if (path.ends_with(kMetaSuffix) || path.ends_with(kDataSuffix)) {
    src.recording = load_sigmf(path);
    open_data(src.data, src.recording->data_path);
    if (::stat(src.recording->meta_path.c_str(), &src.meta_st) != 0) src.meta_st = {};
  } else {
    open_data(src.data, path);
  }
}

}  // namespace detect
