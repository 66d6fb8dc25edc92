// SigMF metadata: reading a recording's description and writing detections as annotations.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output.hpp"

namespace detect {

using Json = nlohmann::ordered_json;  // keeps the input's key order in what we write back

inline constexpr const char *kMetaSuffix = ".sigmf-meta";
inline constexpr const char *kDataSuffix = ".sigmf-data";

struct SigmfRecording {
  std::string meta_path, data_path;
  Json global, captures;
  Json annotations = Json::array();  // the input's own, sorted by start
};

bool ends_with(const std::string &s, const std::string &suffix);

// Reads `path` (the .sigmf-meta file, or its .sigmf-data) and checks that the recording is
// one this tool reads: a single channel of cf32_le in a conforming dataset file. Throws
// InputError naming the problem.
SigmfRecording load_sigmf(const std::string &path);

// The global object written for a headerless cf32 input.
Json raw_global();

struct Detections {
  const std::vector<RunTracker::Run> *runs;
  std::string label, generator, comment;
};

// Writes a metadata document: `global` and `captures` as given, then `existing` and one
// annotation per run, all sorted by core:sample_start. Annotations are streamed one by one,
// so a recording with millions of runs needs no document of that size in memory.
void write_sigmf(OutputFile &out, const Json &global, const Json &captures, const Json &existing,
                 const Detections &found);

}  // namespace detect
