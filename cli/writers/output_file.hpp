// Where results go: standard output, or a file that appears under its name only once complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace detect {

class OutputFile {
 public:
  // "-" is standard output. A regular file (or a new name) is written under a temporary name
  // in the same directory and renamed over `path` by commit(); anything else that already
  // exists (a terminal, a pipe, /dev/null) is written in place, since renaming over it would
  // replace the device rather than write to it. Throws OutputError.
  explicit OutputFile(const std::string &path);
  ~OutputFile();  // without commit(), removes the temporary file
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void write(std::string_view text);
  // Room for at least `n` more characters at the end of the buffer; advance with commit_chars.
  char *reserve(std::size_t n);
  void commit_chars(std::size_t n) { used_ += n; }
  // Flushes, and for a temporary file syncs and renames it into place.
  void commit();

 private:
  void flush();

  std::string path_, name_, temp_;  // name_: the output as messages call it
  int fd_ = -1;
  bool owned_ = false;  // fd_ is ours to close
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

// Removes the temporary output on SIGINT, SIGTERM, SIGHUP and SIGPIPE, then dies of the signal.
void install_output_cleanup();

// Removes the temporary output of the run, if any; safe to call from a signal handler.
void discard_partial_output();

}  // namespace detect
