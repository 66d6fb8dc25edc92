// Events output: JSON Lines, one object per run of kept samples, written as each run is decided.
#pragma once

#include <optional>

#include "recording/captures.hpp"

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
  void finish() override {}

 private:
  OutputFile &out_;
  std::optional<double> rate_;
  const recording::CaptureTable &captures_;
};

}  // namespace detect
