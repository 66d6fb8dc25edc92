// Where results go: standard output, or a file that appears under its name only once complete.
#pragma once

#include <cstdint>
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
  // replace the device rather than write to it.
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

  std::string path_, temp_;
  int fd_ = -1;
  bool owned_ = false;  // fd_ is ours to close
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

// Removes the temporary output on SIGINT, SIGTERM, SIGHUP and SIGPIPE, then dies of the signal;
// on SIGBUS (a mapped input truncated while being read) also reports it and exits with status 1.
void install_cleanup_handlers();

// Runs of consecutive kept samples, merged when at most `gap` samples apart, handed out as soon
// as each one ends.
class RunTracker {
 public:
  struct Run {
    std::uint64_t start, count;
  };
  explicit RunTracker(std::uint64_t gap) : gap_(gap) {}
  // Adds the next kept sample (ascending); true, with the run it ended in `ended`, when it
  // starts a new run.
  bool add(std::uint64_t sample, Run &ended) {
    if (open_ && sample - end_ <= gap_) {
      end_ = sample + 1;
      return false;
    }
    const bool had = finish(ended);
    start_ = sample;
    end_ = sample + 1;
    open_ = true;
    return had;
  }
  // Ends the open run: true, with it in `ended`, when there was one.
  bool finish(Run &ended) {
    if (!open_) return false;
    ended = {start_, end_ - start_};
    open_ = false;
    return true;
  }

 private:
  std::uint64_t gap_, start_ = 0, end_ = 0;
  bool open_ = false;
};

}  // namespace detect
