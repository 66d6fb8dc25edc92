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

// Reads `path` (the .sigmf-meta file, or its .sigmf-data) and checks that the recording is
// one this tool reads: a single channel of cf32_le in a conforming dataset file. Throws
// InputError naming the problem.
SigmfRecording load_sigmf(const std::string &path);

// The global object written for a headerless cf32 input.
Json raw_global();

// Writes a metadata document as the detections arrive: `global` and `captures` as given, then
// the input's own annotations (`existing`, sorted by start) and one annotation per run, merged
// in order of core:sample_start. Each annotation is formatted straight into the output, so a
// recording with millions of runs costs no document of that size, nor a JSON object per run.
class SigmfWriter {
 public:
  SigmfWriter(OutputFile &out, const Json &global, const Json &captures, const Json &existing,
              const std::string &label, const std::string &generator, const std::string &comment);
  // The next run of kept samples; runs come in ascending order.
  void add(const RunTracker::Run &run);
  // Writes the input's remaining annotations and closes the document.
  void finish();

 private:
  void next_entry();
  // Writes the input's annotations that start at or before `start`.
  void existing_up_to(std::uint64_t start);

  OutputFile &out_;
  const Json &existing_;
  std::size_t next_existing_ = 0;
  bool first_ = true;
  std::string tail_;  // what follows a run's numbers: its label, generator and comment
};

}  // namespace detect
