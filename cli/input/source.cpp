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

bool same_file(const std::string &path, const struct stat &other) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

}  // namespace

Input::~Input() {
  if (fd > STDERR_FILENO) ::close(fd);
}

bool Source::reads(const std::string &path) const {
  return same_file(path, data.st) || (recording && same_file(path, meta_st));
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
