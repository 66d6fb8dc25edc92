// SigMF output: the recording's description with one annotation per run of kept samples.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "recording/captures.hpp"
#include "sigmf_format.hpp"
#include "writers/ordered_text.hpp"
#include "writers/output_file.hpp"
#include "writers/writer.hpp"

namespace detect {

// The global object written for a headerless input stored as `datatype`: the annotations count
// samples of that data, as the input holds them.
Json raw_global(thresh_datatype datatype);

// Writes a metadata document as the detections arrive: `global` and `captures` (each capture
// object's JSON text, written one a line) as given, then
// the input's own annotations (`existing`, sorted by start, copied from the input's text) and one
// annotation per run, merged in order of core:sample_start. Each annotation is formatted
// straight into the output, so a recording with millions of runs or annotations costs no
// document of that size, nor a JSON object per run.
class SigmfWriter final : public Writer {
 public:
  // `table`: the captures read, for each annotation's thresh:datetime and thresh:frequency (its
  // start's capture's time and core:frequency, when known).
  SigmfWriter(OutputFile &out, const Json &global, const std::vector<std::string_view> &captures,
              const recording::Annotations &existing,
              const std::string &label, const std::string &generator,
              const std::string &comment, const recording::CaptureTable &table);
  bool wants_runs() const override { return true; }
  void add_run(const thresh_run &run) override;
  // The runs' annotations, formatted on the team and merged in order with the input's own.
  void add_runs(const thresh_run *runs, std::size_t n) override;
  // The annotation with thresh:threshold_db (20 log10 t) and thresh:floor_db (10 log10 N0) added.
  void add_run_with_floor(const thresh_run &run, const RunFloor &floor) override;
  // The runs' annotations with their floors' figures, formatted on the team, merged in order.
  void add_runs_with_floor(const thresh_run *runs, const RunFloor *floors, std::size_t n) override;
  // Writes the input's remaining annotations and closes the document.
  void finish() override;

 private:
  // The annotations of `n` runs, with floors[i]'s figures when `floors` is not null.
  void write_runs(const thresh_run *runs, const RunFloor *floors, std::size_t n);
  void next_entry();
  // Writes the JSON text `json` without the whitespace between its tokens.
  void write_compact(std::string_view json);
  // Writes the input's annotations that start at or before `start`.
  void existing_up_to(std::uint64_t start);
  // Writes the annotation of `run` at p, which has room_ characters up to `end`, after the
  // separator that goes before the document's `first` entry or any other, with the floor's
  // figures when `floor` is not null; returns its end.
  char *put_run(char *p, char *end, const thresh_run &run, const RunFloor *floor, bool first) const;

  OutputFile &out_;
  const recording::Annotations &existing_;
  const recording::CaptureTable &table_;
  std::size_t next_existing_ = 0;
  bool first_ = true;
  std::string tail_;  // what follows a run's numbers: its label, generator and comment
  std::size_t room_;  // the most characters an annotation of a run takes
  OrderedText text_;
};

}  // namespace detect
