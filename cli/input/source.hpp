// Opening what a run reads: a raw stream of samples, or a SigMF recording's metadata and its data,
// and the datatype its samples are stored as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "common.hpp"
#include "input/sigmf_reader.hpp"

namespace detect {

// The stored samples: an open descriptor and what is known of it.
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
  thresh_datatype datatype = THRESH_DATATYPE_CF32_LE;  // how `data` stores its samples
  struct stat meta_st {};  // the .sigmf-meta file's, when there is one
  // True when writing the output `path` ('-': standard output) would write over a file read.
  bool holds(const std::string &path) const;
};

// Opens `path`: '-' for standard input, a .sigmf-meta or .sigmf-data for a SigMF recording, any
// other name for a raw file. The datatype is `given` (--datatype), else a recording's
// core:datatype, else the raw file's extension's (datatype_of_name). Throws InputError, and
// UsageError when `given` contradicts the recording.
void open_source(Source &src, const std::string &path, std::optional<thresh_datatype> given);

// The datatype a raw file called `path` holds by its extension, in any case: .cu8 cu8, .cs8 ci8,
// .cs16 ci16_le; anything else (.cf32, .cfile, no extension, standard input) cf32_le.
thresh_datatype datatype_of_name(const std::string &path);

// The error for `left` bytes at the end of the input `name` that make no whole sample of `datatype`.
InputError partial_sample(const std::string &name, std::uint64_t left, thresh_datatype datatype);

}  // namespace detect
