// The command line: what a run is asked to do, checked before anything is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <thresh/thresh.h>

namespace detect {

struct Options {
  std::string input, output = "-", method = "staged", format = "csv";
  std::optional<std::string> demo_dir;  // the demo subcommand's DIR
  std::optional<int> threads;
  std::uint64_t gap = 0;
  std::optional<double> rate, snr_db;
  std::optional<double> pfa;           // --pfa: a false-alarm probability per sample
  std::optional<double> false_alarms;  // --false-alarms: per second; the probability needs the rate
  bool fixed_floor = false;            // --fixed-floor: --pfa's floor measured once, as --snr-db's
  bool follow_floor = false;           // --follow-floor: --snr-db above the floor of each window
  std::uint64_t floor_window = THRESH_FLOOR_WINDOW;  // --floor-window
  std::optional<thresh_datatype> datatype;  // --datatype; else the input's name or metadata decides
  std::optional<std::string> extract_dir;  // --extract: each run written as its own SigMF recording there
  std::uint64_t pad = 0, max_runs = 0, max_length = 0;  // --pad, --max-runs, --max-length (with --extract)
  bool quiet = false;
  float threshold = 0;  // -t or --threshold-db; with --snr-db, measured from the recording instead

  // True when the threshold comes from a floor that follows the stream window by window.
  bool follows_floor() const { return ((pfa || false_alarms) && !fixed_floor) || (snr_db && follow_floor); }
};

// Reads the command line into `opt`; throws UsageError for anything it refuses. Returns the exit
// status when the command line is already served (--help, --version), nothing when a run or the
// demo is to follow.
std::optional<int> parse_options(int argc, char **argv, Options &opt);

}  // namespace detect
