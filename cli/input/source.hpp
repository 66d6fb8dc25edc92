// Opening what a run reads, by the recording layer's rules: a raw stream of samples (standard
// input included), or a SigMF recording's metadata and its data.
#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

#include "common.hpp"
#include "recording/recording.hpp"

namespace detect {

using Input = recording::DataFile;  // the stored samples: an open descriptor and what is known of it
using SigmfRecording = recording::Recording;

struct Source {
  std::optional<SigmfRecording> recording;  // a SigMF recording's description; none for a raw input
  Input data;
  thresh_datatype datatype = THRESH_DATATYPE_CF32_LE;  // how `data` stores its samples
  struct stat meta_st {};  // the .sigmf-meta file's, when there is one
  // True when writing the output `path` ('-': standard output) would write over a file read.
  bool holds(const std::string &path) const;
};

// Opens `path`: '-' for standard input, a SigMF name in any case for a SigMF recording, any
// other name for a raw file read to its end (a FIFO or device too). The datatype is `given`
// (--datatype), else a recording's core:datatype, else the raw file's extension's. Throws
// InputError, and UsageError when `given` contradicts the recording. A recording's annotations
// and captures' texts are kept only when `keep_texts` (an output that writes them back).
void open_source(Source &src, const std::string &path, std::optional<thresh_datatype> given,
                 bool keep_texts);

}  // namespace detect
