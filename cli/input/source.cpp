/*
 * Opens a run's input and later tells whether an output path would overwrite it. `open_source`
 * fills the Source with the data file, its datatype and, for recordings, the description and
 * metadata file status that `holds` compares against.
 */
#include "input/source.hpp"

#include <unistd.h>

#include "signals.hpp"

namespace detect {

bool Source::holds(const std::string &path) const {
  struct stat st;
  // Standard output only when a file: a terminal or socket may well serve as input and output.
  const bool known = path == "-" ? ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)
                                 : ::stat(path.c_str(), &st) == 0;
  // Device and inode together identify a file, so links and other spellings of its path match too.
  auto same = [&](const struct stat &other) { return st.st_dev == other.st_dev && st.st_ino == other.st_ino; };
  return known && (same(data.st) || (recording && same(meta_st)));
}

void open_source(Source &src, const std::string &path, std::optional<thresh_datatype> given,
                 bool keep_texts) {
  recording::Recording rec = recording::describe_recording(path, given, "--datatype", keep_texts);
  const std::string name = rec.data_path == "-" ? "standard input" : "input " + rec.data_path;
  recording::open_data(rec, src.data, name, recording::Streams::streams, open_stoppable);
  src.datatype = rec.datatype;
  if (rec.kind != recording::Kind::raw) {
    if (::stat(rec.meta_path.c_str(), &src.meta_st) != 0) src.meta_st = {};
    // Moved last, since the steps above still read `rec`.
    src.recording = std::move(rec);
  }
}

}  // namespace detect
