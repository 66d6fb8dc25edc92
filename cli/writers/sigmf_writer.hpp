// SigMF output: the recording's description with one annotation per run of kept samples.
#pragma once

#include <string>

#include "sigmf_format.hpp"
#include "writers/output_file.hpp"
#include "writers/run_tracker.hpp"
#include "writers/writer.hpp"

namespace detect {

// The global object written for a headerless cf32 input.
Json raw_global();

// Writes a metadata document as the detections arrive: `global` and `captures` as given, then
// the input's own annotations (`existing`, sorted by start) and one annotation per run (kept
// samples at most `gap` apart), merged in order of core:sample_start. Each annotation is
// formatted straight into the output, so a recording with millions of runs costs no document of
// that size, nor a JSON object per run.
class SigmfWriter final : public Writer {
 public:
  SigmfWriter(OutputFile &out, const Json &global, const Json &captures, const Json &existing,
              std::uint64_t gap, const std::string &label, const std::string &generator,
              const std::string &comment);
  void add(const std::uint64_t *samples, const float *values, std::size_t n) override;
  // Ends the last run, writes the input's remaining annotations and closes the document.
  void finish() override;

 private:
  // The next run of kept samples; runs come in ascending order.
  void add_run(const RunTracker::Run &run);
  void next_entry();
  // Writes the input's annotations that start at or before `start`.
  void existing_up_to(std::uint64_t start);

  OutputFile &out_;
  const Json &existing_;
  RunTracker runs_;
  std::size_t next_existing_ = 0;
  bool first_ = true;
  std::string tail_;  // what follows a run's numbers: its label, generator and comment
};

}  // namespace detect
