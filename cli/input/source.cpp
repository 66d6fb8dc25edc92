#include "input/source.hpp"

#include <algorithm>
#include <cctype>

#include <fcntl.h>
#include <unistd.h>

#include "signals.hpp"

namespace detect {

namespace {

void open_data(Input &in, const std::string &path, thresh_datatype datatype) {
  if (path == "-") {
    in.fd = STDIN_FILENO;
    in.name = "standard input";
  } else {
    in.name = "input " + path;
    in.fd = open_stoppable(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw InputError("cannot open " + in.name + ": " + errno_text());
  }
  if (::fstat(in.fd, &in.st) != 0) throw InputError("cannot read " + in.name + ": " + errno_text());
  if (S_ISDIR(in.st.st_mode)) throw InputError("cannot read " + in.name + ": it is a directory");
  // A regular file is mapped from its start; standard input redirected from a file part-way
  // through is read from where it stands instead.
  if (S_ISREG(in.st.st_mode) && ::lseek(in.fd, 0, SEEK_CUR) == 0) {
    in.size = static_cast<std::uint64_t>(in.st.st_size);
    if (const std::uint64_t left = in.size % thresh_datatype_bytes(datatype))
      throw partial_sample(in.name, left, datatype);
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
}

}  // namespace

thresh_datatype datatype_of_name(const std::string &path) {
  struct Extension {
    const char *suffix;
    thresh_datatype datatype;
  };
  static constexpr Extension kExtensions[] = {
      {.suffix = ".cu8", .datatype = THRESH_DATATYPE_CU8},
      {.suffix = ".cs8", .datatype = THRESH_DATATYPE_CI8},
      {.suffix = ".cs16", .datatype = THRESH_DATATYPE_CI16_LE},
  };
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Extension &e : kExtensions)
    if (lower.ends_with(e.suffix)) return e.datatype;
  return THRESH_DATATYPE_CF32_LE;
}

InputError partial_sample(const std::string &name, std::uint64_t left, thresh_datatype datatype) {
  const std::string tail = left == 1 ? "the last byte is" : "the last " + std::to_string(left) + " bytes are";
  return InputError(name + ": " + tail + " not a whole " +
                    thresh_datatype_name(datatype) + " sample (" + std::to_string(thresh_datatype_bytes(datatype)) +
                    " bytes)");
}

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

void open_source(Source &src, const std::string &path, std::optional<thresh_datatype> given) {
  if (path.ends_with(".sigmf"))
    throw InputError(path + ": SigMF archives are not read; extract the .sigmf-meta and .sigmf-data");
  if (path.ends_with(kMetaSuffix) || path.ends_with(kDataSuffix)) {
    src.recording = load_sigmf(path);
    src.datatype = src.recording->datatype;
    if (given && *given != src.datatype)
      throw UsageError(std::string("--datatype ") + thresh_datatype_name(*given) + " contradicts core:datatype " +
                       thresh_datatype_name(src.datatype) + " of " + src.recording->meta_path);
    open_data(src.data, src.recording->data_path, src.datatype);
    if (::stat(src.recording->meta_path.c_str(), &src.meta_st) != 0) src.meta_st = {};
  } else {
    src.datatype = given ? *given : datatype_of_name(path);
    open_data(src.data, path, src.datatype);
  }
}

}  // namespace detect
