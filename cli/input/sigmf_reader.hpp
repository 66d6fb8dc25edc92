// SigMF metadata: reading a recording's description.
#pragma once

#include <string>

#include "common.hpp"
#include "sigmf_format.hpp"

namespace detect {

struct SigmfRecording {
  std::string meta_path, data_path;
  Json global, captures;
  thresh_datatype datatype = THRESH_DATATYPE_CF32_LE;  // its core:datatype
  Json annotations = Json::array();  // the input's own, sorted by start
};

// Reads `path` (the .sigmf-meta file, or its .sigmf-data) and checks that the recording is
// one this tool reads: a single channel of a complex datatype in a conforming dataset file, by the rules
// and messages tests/sigmf/README.md lists, which the Python readers share. Throws InputError
// naming the first rule broken.
SigmfRecording load_sigmf(const std::string &path);

}  // namespace detect
