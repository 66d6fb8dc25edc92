// Events output: JSON Lines, one object per run of kept samples, written as each run is decided.
#pragma once

#include <optional>

#include "recording/captures.hpp"

#include "writers/ordered_text.hpp"
#include "writers/output_file.hpp"
#include "writers/writer.hpp"

namespace detect {

class EventsWriter final : public Writer {
 public:
  // `rate`: samples per second, when known, for each run's "time"; `captures`: the recording's,
  // for each run's "datetime" and "frequency" (a run lies in one capture).
  EventsWriter(OutputFile &out, std::optional<double> rate, const recording::CaptureTable &captures)
      : out_(out), rate_(rate), captures_(captures) {}
  bool wants_runs() const override { return true; }
  bool wants_figures() const override { return true; }
  // {"start":S,"length":L,"peak_db":P,"mean_db":M[,"time":T][,"datetime":D][,"frequency":F]}:
  // S the SigMF sample number (counted from core:offset's number), T = S / rate in seconds, D the
  // start's UTC time from its capture's core:datetime, F its capture's core:frequency; powers in
  // dB of full scale 1.0, null where 10 log10 is not finite (a NaN sample, or a power of 0 or
  // infinity).
  void add_run(const thresh_run &run) override;
  // The runs' lines, formatted on the team and written in order.
  void add_runs(const thresh_run *runs, std::size_t n) override;
  // The same object with ,"threshold_db":T,"floor_db":F at its end: T = 20 log10 t, F = 10 log10 N0.
  void add_run_with_floor(const thresh_run &run, const RunFloor &floor) override;
  // The runs' lines with their floors' figures, formatted on the team and written in order.
  void add_runs_with_floor(const thresh_run *runs, const RunFloor *floors, std::size_t n) override;
  void finish() override {}

 private:
  // Two 20-digit numbers, six doubles of at most 24 characters, a time, keys: a line's room.
  static constexpr std::size_t kRoom = 320;
  // The lines of `n` runs, with floors[i]'s figures when `floors` is not null.
  void write_runs(const thresh_run *runs, const RunFloor *floors, std::size_t n);
  // Writes the line of `run` at p, which has kRoom characters up to `end`, with the floor's
  // figures when `floor` is not null; returns its end.
  char *put_run(char *p, char *end, const thresh_run &run, const RunFloor *floor) const;

  OrderedText text_;
  OutputFile &out_;
  std::optional<double> rate_;
  const recording::CaptureTable &captures_;
};

}  // namespace detect
