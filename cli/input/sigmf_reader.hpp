// SigMF metadata: reading a recording's description.
#pragma once

#include <string>

#include "common.hpp"
#include "sigmf_format.hpp"

namespace detect {

struct SigmfRecording {
  std::string meta_path, data_path;
  Json global, captures;
  Json annotations = Json::array();  // the input's own, sorted by start
};

// Reads `path` (the .sigmf-meta file, or its .sigmf-data) and checks that the recording is
// one this tool reads: a single channel of cf32_le in a conforming dataset file. Throws
// InputError naming the problem.
SigmfRecording load_sigmf(const std::string &path);

}  // namespace detect
