// Where results go: standard output, or a file that appears under its name only once complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace detect {

class OutputFile {
 public:
  // Opens the output before anything is scanned; throws OutputError. "-" is standard output.
  // A symbolic link is followed to its final target. A descriptor (/dev/stdout, /dev/fd/N,
  // /proc/self/fd/N: N in a /proc fd directory) is written through, as are a device, a FIFO or a
  // socket; none of them is ever replaced. A regular file, or a new name, is written to a
  // temporary file in the same directory and renamed over it by commit(), by the recording
  // layer's rules (recording/replace.hpp): a file replaced keeps its permission bits (not
  // set-user/group-ID), its group, and under root its owner; a new file gets 0666 less the umask.
  explicit OutputFile(const std::string &path);
  ~OutputFile();  // without commit(), removes the temporary file
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void write(std::string_view text);
  // Room for at least `n` more characters at the end of the buffer; advance with commit_chars.
  char *reserve(std::size_t n);
  void commit_chars(std::size_t n) { used_ += n; }
  // Writes out what is buffered, so that a reader sees every line written so far.
  void flush();
  // Writes out what is buffered, then `text` straight from where it is: for text formatted in
  // buffers of its own, which a copy into this one would only slow down.
  void write_through(std::string_view text);
  // Flushes, and for a temporary file syncs and renames it into place.
  void commit();

 private:
  void create_temporary(const std::string &target);
  // Writes `n` bytes at `p` to the descriptor; throws OutputError.
  void put(const char *p, std::size_t n);

  std::string name_, target_, temp_;  // name_: the output as messages call it
  int fd_ = -1;
  bool owned_ = false;  // fd_ is ours to close
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

}  // namespace detect
