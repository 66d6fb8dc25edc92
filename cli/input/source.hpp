// Opening what a run reads: a raw cf32 stream, or a SigMF recording's metadata and its data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "common.hpp"
#include "input/sigmf_reader.hpp"

namespace detect {

// The cf32 samples: an open descriptor and what is known of it.
struct Input {
  int fd = -1;
  std::string name;        // as messages call it: "input PATH" or "standard input"
  std::uint64_t size = 0;  // bytes of a regular file read from its start; 0: read to the end
  struct stat st {};
  Input() = default;
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
  ~Input();
};

struct Source {
  std::optional<SigmfRecording> recording;
  Input data;
  struct stat meta_st {};  // the .sigmf-meta file's, when there is one
  // True when writing the output `path` ('-': standard output) would write over a file read.
  bool holds(const std::string &path) const;
};

// Opens `path`: '-' for standard input, a .sigmf-meta or .sigmf-data for a SigMF recording, any
// other name for a raw cf32 file. Throws InputError.
void open_source(Source &src, const std::string &path);

}  // namespace detect
