/*
 * Turns the command line into an Options object, or into an exit status or a UsageError. CLI11
 * splits the arguments and checks the simple choices, while most numbers arrive as text and are
 * parsed afterwards by strict functions that word their own errors. The checks that involve
 * several options come last, because they read fields which the earlier steps fill in. Nothing
 * here opens the input or the output, so what depends on the recording, such as its sample rate,
 * is left to run().
 */
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <thresh/thresh.h>

#include "common.hpp"
#include "recording/datatypes.hpp"
#include "recording/extract.hpp"
#include "recording/numbers.hpp"

namespace detect {

using namespace recording;  // the numbers and datatypes are read by the layer's rules

namespace {

// A strictly parsed finite decimal, or nothing.
std::optional<double> decimal(const std::string &text) {
  // strtod skips leading blanks and stops quietly at the first character it cannot use, so both
  // ends of the text are checked: " 5" and "5x" give nothing. An overflow such as 1e999 comes back
  // as infinity and fails isfinite. An underflow such as 1e-400 passes as 0, so callers that need
  // a positive value must test for it.
  const char *begin = text.c_str();
  char *end = nullptr;
  const double v = std::strtod(begin, &end);
  if (text.empty() || end != begin + text.size() || std::isspace(static_cast<unsigned char>(text[0])) ||
      !std::isfinite(v))
    return std::nullopt;
  return v;
}

// The --pfa value: a probability per sample, above 0 and below 1.
double parse_pfa(const std::string &text) {
  const auto p = decimal(text);
  // Both ends are excluded because the threshold is sqrt(N0 ln(1/P)): P = 1 would make it 0, and P
  // = 0 has no finite logarithm to offer.
  if (!p || !(*p > 0 && *p < 1))
    throw UsageError("--pfa: \"" + text + "\" is not a probability above 0 and below 1 (such as 1e-6)");
  return *p;
}

// The --false-alarms value as false alarms per second: R, R/s, R/min or R/h, R above 0.
double parse_false_alarms(const std::string &text) {
  static constexpr struct {
    const char *suffix;
    double seconds;
  } units[] = {{"/s", 1}, {"/min", 60}, {"/h", 3600}};
  // A text without a unit keeps these defaults and counts as per second. No suffix in the table
  // ends another, so at most one of them matches.
  std::string number = text;
  double seconds = 1;
  for (const auto &u : units) {
    const std::string suffix = u.suffix;
    // The strict size comparison leaves a bare "/s" whole, and decimal then refuses it. Only one
    // suffix is cut, so "5/s/h" becomes "5/s" and is refused too.
    if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      number = text.substr(0, text.size() - suffix.size());
      seconds = u.seconds;
    }
  }
  const auto r = decimal(number);
  if (!r || !(*r > 0))
    throw UsageError("--false-alarms: \"" + text + "\" is not a rate above 0; give R, R/s, R/min or R/h");
  // "6/min" arrives here as 6 and 60, giving 0.1 false alarms per second.
  return *r / seconds;
}

// A whole number of samples or runs for option `name`, by --gap's rule and with its message.
std::uint64_t parse_count(const std::string &text, const std::string &name) { return parse_gap(text, name); }

}  // namespace

// Returns an exit status when the program is already done (--help, --version), and nullopt when
// the caller should go on with opt. A bad command line throws UsageError, which main() turns into
// status 2. On the demo path only demo_dir is set after parsing, so the caller must look at it
// before using any scan option.
std::optional<int> parse_options(int argc, char **argv, Options &opt) {
  // CLI11 keeps references to these strings and fills them during app.parse, so they must live as
  // long as app does. Those with an initial value need it before their option is declared, since
  // capture_default_str copies it into the help text at that moment.
  std::string pfa_text, false_alarms_text, window_text;
  std::string threshold_text, threshold_db_text, snr_text, gap_text = "0", rate_text, datatype_text;
  std::string demo_dir, extract_dir, pad_text = "0", max_runs_text = std::to_string(kDefaultMaxRuns),
                         max_length_text = std::to_string(kDefaultMaxLength);
  CLI::App app{"Finds the samples of a recording (complex samples of any SigMF datatype) whose magnitude "
               "exceeds a threshold.",
               kProgram};
  app.set_version_flag("--version", [] {
    return std::string(kProgram) + " " + THRESH_DETECT_VERSION + " (libthresh " + thresh_version() + ", " +
           thresh_isa() + " kernels)";
  });
  app.add_option("INPUT", opt.input,
                 "raw file of interleaved I/Q samples with no header, '-' for standard input, a SigMF "
                 "recording's .sigmf-meta (any complex core:datatype), or a .sigmf archive of one recording, "
                 "read in place; SigMF names in any case, samples numbered from core:offset on, and no run "
                 "spans two captures. A raw file's datatype is --datatype's, "
                 "else its extension's: .cu8 cu8, .cs8 ci8, .cs16 ci16_le, .cf32 and .cfile cf32_le, any "
                 "other name (standard input too) cf32_le")
      ->type_name("");
  // The option pointers are kept because count() tells a value the user gave from a default, which
  // the bound variable alone cannot show.
  auto *datatype = app.add_option("--datatype", datatype_text,
                                  std::string("the input's SigMF datatype, one of ") + thresh_datatype_names() +
                                      "; with a SigMF recording it must be its core:datatype")
                      ->type_name("NAME");
  auto *threshold = app.add_option("-t,--threshold", threshold_text,
                                   "magnitude threshold: a sample is kept when x*x + y*y > T*T (this, "
                                   "--threshold-db, --snr-db, --pfa or --false-alarms is required); T is "
                                   "rounded to the nearest float, and a T past float's range (3.4028235e+38) "
                                   "is refused")
                       ->type_name("T");
  auto *threshold_db = app.add_option("--threshold-db", threshold_db_text,
                                      "instead of -t: the threshold in dB of full scale, T = 10^(D/20) "
                                      "rounded to the nearest float (-6.0206 gives about 0.5)")
                          ->type_name("D");
  auto *snr = app.add_option("--snr-db", snr_text,
                             "instead of -t: T = sqrt(N0 * 10^(D/10)), N0 = median(x*x + y*y) / ln 2 of the "
                             "first 2^20 samples of a stream, or of 2^20 spread over a file (1024 groups "
                             "of 1024); N0 and T go to standard error and a sigmf output's global")
                 ->type_name("D");
  auto *pfa = app.add_option("--pfa", pfa_text,
                             "instead of -t: keep noise with probability P per sample (0 < P < 1): each "
                             "floor window's threshold T = sqrt(N0 ln(1/P)) from the noise floor N0 the "
                             "library measures in it and the windows before it, so T follows the floor "
                             "(see --floor-window, --fixed-floor)")
                 ->type_name("P");
  auto *false_alarms = app.add_option("--false-alarms", false_alarms_text,
                                      "instead of -t: about R false alarms (noise samples kept) per second, "
                                      "R, R/s, R/min or R/h: --pfa R / rate, the rate --rate's or the "
                                      "recording's core:sample_rate")
                           ->type_name("R");
  auto *fixed = app.add_flag("--fixed-floor", opt.fixed_floor,
                             "--pfa, --false-alarms: one floor for the whole recording, measured as "
                             "--snr-db measures it, instead of one per floor window");
  auto *follow = app.add_flag("--follow-floor", opt.follow_floor,
                              "--snr-db: D dB above each floor window's floor, as --pfa follows it, "
                              "instead of one floor measured at the start");
  auto *window = app.add_option("--floor-window", window_text,
                                "--pfa, --false-alarms, --follow-floor: samples per floor window, a "
                                "positive multiple of 4096 (default 1048576)")
                     ->type_name("N");
  // An exclusion works in both directions, so each pair of the five threshold options is named
  // once: ten pairs in these four statements. The chain of branches after parsing relies on this,
  // since it would otherwise silently prefer one option over another.
  threshold->excludes(snr);
  threshold_db->excludes(threshold)->excludes(snr);
  for (auto *o : {threshold, threshold_db, snr}) o->excludes(pfa)->excludes(false_alarms);
  pfa->excludes(false_alarms);
  // IsMember admits just these two names, so run() can treat anything other than "staged" as
  // two-pass.
  app.add_option("-m,--method", opt.method,
                 "two-pass (no heap, each sample read twice) or staged (each sample read once, through "
                 "6 MiB of staging per thread)")
      ->type_name("METHOD")
      ->check(CLI::IsMember({"two-pass", "staged"}))
      ->capture_default_str();
  // Without this option opt.threads stays empty, and run() then leaves the OpenMP setting alone.
  app.add_option("-j,--threads", opt.threads, "threads that scan (default: the OpenMP runtime's)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  app.add_option("-o,--output", opt.output,
                 "output file, '-' for standard output; a link is followed to its target; a device, "
                 "FIFO or descriptor such as /dev/stdout is written in place; a regular file appears, or "
                 "is replaced keeping its mode, only when complete")
      ->type_name("FILE")
      ->capture_default_str();
  // run() handles csv and events by name and takes whatever remains as sigmf, so a new name added
  // to this set needs its own branch there.
  auto *format = app.add_option("-f,--format", opt.format,
                 "csv: 'sample,x,y' rows, one per kept sample, x and y as converted; sigmf: a SigMF "
                 "metadata document with one annotation per run of kept samples; events: JSON Lines, one "
                 "object per run (start, length, peak_db, mean_db, time when the rate is known, datetime "
                 "and frequency when its capture gives them), each written as soon as its run ends")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"csv", "sigmf", "events"}))
      ->capture_default_str();
  // With N = 2, kept samples 10 and 13 share a run, as only 11 and 12 lie between them; 10 and 14
  // do not.
  auto *gap = app.add_option("--gap", gap_text,
                             "sigmf, events: two kept samples are in one run when at most N samples lie "
                             "between them (0: only adjacent ones; N from 0 to 2^64 - 1)")
                  ->type_name("N")
                  ->capture_default_str();
  auto *rate = app.add_option("--rate", rate_text,
                              "events: samples per second, giving each run its time in seconds "
                              "(start / rate); default: a SigMF recording's core:sample_rate")
                  ->type_name("HZ");
  auto *extract =
      app.add_option("--extract", extract_dir,
                     "instead of -o: each run written to DIR (made if missing, its parent must exist) as its own "
                     "SigMF recording run-S.sigmf-meta/-data, S its start in 20 digits: the input's stored bytes "
                     "from S - pad to the run's end + pad, its global object with core:offset the snippet's first "
                     "sample, its captures moved to start there, one annotation with thresh:peak_db, "
                     "thresh:mean_db and thresh:threshold; a snippet's .sigmf-meta appears last, once both are "
                     "whole; each snippet's path goes to standard output as it appears")
          ->type_name("DIR");
  auto *pad = app.add_option("--pad", pad_text,
                             "--extract: samples written before and after each run, clipped at the data's ends")
                  ->type_name("N")
                  ->capture_default_str();
  auto *max_runs = app.add_option("--max-runs", max_runs_text,
                                  "--extract: stop with an error (exit 1) at the run after the K-th snippet")
                       ->type_name("K")
                       ->capture_default_str();
  auto *max_length = app.add_option("--max-length", max_length_text,
                                    "--extract: a run still open N samples after its start ends there, and the "
                                    "next kept sample starts a new one; memory holds 2 * pad + N samples")
                         ->type_name("N")
                         ->capture_default_str();
  app.add_flag("-q,--quiet", opt.quiet, "no progress bar (it is shown only when standard error is a terminal)");
  app.footer(
      "Samples stored as integers or cf64 are converted to float32 before the test: a component v "
      "becomes the float nearest (v - offset) * 2^-(bits-1), offset 0 for signed types and "
      "2^(bits-1) - 1/2 for unsigned ones, so full scale is 1 (cu8: 0 -> -0.99609375, 255 -> "
      "0.99609375; ci16: -32768 -> -1); cf64 is rounded to the nearest float; big-endian values are "
      "byte-swapped first. Thresholds, CSV values and powers are in these units.\n\n"
      "Sample numbers count from the first sample of the data, in 64 bits. The data is scanned as "
      "one stream of any length: nothing is padded with zeros, and nothing past the data is read or "
      "reported. A regular -o file appears only when complete. On a pipe, what has arrived is "
      "scanned at each pause of the input and at least every 50 ms, and every format writes out what "
      "it found at once. SIGINT or SIGTERM stops reading and completes the output of what was read "
      "(exit status 0); a second one ends the run at once, leaving no -o file.\n\n"
      "Exit status: 0 success, 1 input or output error, 2 usage error.");
  auto *demo = app.add_subcommand("demo", "write a small SigMF recording with known bursts into DIR "
                                          "and print the command that detects them");
  demo->add_option("DIR", demo_dir, "directory to write thresh-demo.sigmf-{meta,data} into")->required();
  // Zero subcommands is the ordinary scan. INPUT cannot be marked as required, because demo runs
  // without one, so its absence is tested after parsing.
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // CLI11 reports --help and --version by throwing as well, with exit code 0. app.exit prints
    // their text and returns the status that main_impl passes on.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string what = e.what();
    // Keeps the message on one line, as main() prints it after the program's name.
    std::replace(what.begin(), what.end(), '\n', ' ');
    throw UsageError(what + " (see --help)");
  }

  // Leaves before the checks below, which would demand an INPUT and a threshold that demo does not
  // use.
  if (*demo) {
    opt.demo_dir = demo_dir;
    return std::nullopt;
  }
  if (opt.input.empty()) throw UsageError("no INPUT given (see --help)");
  if (datatype->count() > 0) opt.datatype = parse_datatype(datatype_text, "--datatype");
  // The exclusions leave at most one of these options given, so the order of the branches decides
  // nothing. The last branch also catches the case where none was given.
  if (pfa->count() > 0) {
    opt.pfa = parse_pfa(pfa_text);
  } else if (false_alarms->count() > 0) {
    // Stored as a rate, because the probability also needs the sample rate, which may come from
    // the recording. false_alarm_probability divides once the input is open: 2 per second at
    // 1000000 samples per second becomes 2e-6.
    opt.false_alarms = parse_false_alarms(false_alarms_text);
  } else if (snr->count() > 0) {
    // opt.threshold is not set on this path: run() either computes it from the measured floor or
    // scans by a floor rule that does not use it.
    opt.snr_db = parse_snr(snr_text);
  } else if (threshold_db->count() > 0) {
    opt.threshold = parse_threshold_db(threshold_db_text);
  } else {
    if (threshold->count() == 0)
      throw UsageError("--threshold, --threshold-db, --snr-db, --pfa or --false-alarms is required (see --help)");
    opt.threshold = parse_threshold(threshold_text);
  }
  if (extract->count() > 0) {
    // This tests the value and not the count, so an explicit "-o -" is accepted. The format test
    // below goes by count, so even naming the default format is refused.
    if (opt.output != "-") throw UsageError("--extract writes DIR and lists its snippets on standard output; -o does not apply");
    if (format->count() > 0) throw UsageError("--extract writes SigMF recordings; -f does not apply");
    opt.extract_dir = extract_dir;
    opt.pad = parse_count(pad_text, "--pad");
    opt.max_runs = parse_count(max_runs_text, "--max-runs");
    opt.max_length = parse_count(max_length_text, "--max-length");
    // A run holds at least the sample that starts it, so a length of 0 could describe none.
    if (opt.max_length == 0) throw UsageError("--max-length must be at least 1");
  } else if (pad->count() + max_runs->count() + max_length->count() > 0) {
    // The defaults of these three are never parsed without --extract; only values the user typed
    // are refused.
    throw UsageError("--pad, --max-runs and --max-length apply to --extract only");
  }
  // CSV rows stand for single samples, so a gap would change nothing there. Extraction does form
  // runs and cannot be given a format, hence the exemption.
  if (gap->count() > 0 && opt.format == "csv" && !opt.extract_dir) throw UsageError("--gap applies to --format sigmf and events only");
  // Parsed even when the option is absent: the initial "0" then joins adjacent samples only.
  opt.gap = parse_gap(gap_text);
  if (rate->count() > 0) {
    opt.rate = parse_rate(rate_text);
    // Reads format, false_alarms and extract_dir, so it must come after all three are settled. A
    // rate is refused where nothing would use it.
    if (opt.format != "events" && !opt.false_alarms && !opt.extract_dir)
      throw UsageError("--rate applies to --format events, --false-alarms and --extract only");
  }
  // Both floor flags write straight into opt during parsing, so a flag without its matching
  // threshold option has to be refused here, before follows_floor() is consulted.
  if (*fixed && !opt.pfa && !opt.false_alarms)
    throw UsageError("--fixed-floor applies to --pfa and --false-alarms only");
  if (*follow && !opt.snr_db) throw UsageError("--follow-floor applies to --snr-db only");
  // Extraction cuts every snippet by one threshold; a floor that follows the stream has many.
  if (opt.extract_dir && opt.follows_floor())
    throw UsageError("--extract takes -t, --threshold-db or --snr-db (or --pfa, --false-alarms with --fixed-floor)");
  if (window->count() > 0) {
    if (!opt.follows_floor())
      throw UsageError("--floor-window applies to --pfa and --false-alarms (without --fixed-floor) and to "
                       "--snr-db with --follow-floor only");
    // Up to 1e15 a double holds every whole number exactly, so fmod and the cast below are exact:
    // 8192 passes, while 6000 leaves 1904 and is refused. The lower bound stops 0, which fmod
    // alone would accept as a multiple. The digit test turns away other spellings of a whole
    // number, such as "8192.0" or "1e6".
    const auto w = decimal(window_text);
    if (!w || *w < THRESH_FLOOR_WINDOW_STEP || *w > 1e15 || std::fmod(*w, THRESH_FLOOR_WINDOW_STEP) != 0 ||
        window_text.find_first_not_of("0123456789") != std::string::npos)
      throw UsageError("--floor-window: \"" + window_text + "\" is not a positive multiple of 4096");
    opt.floor_window = static_cast<std::uint64_t>(*w);
  }
  // An empty name can come from something like -o "" in a script, and is refused here before run()
  // would open the input.
  if (opt.output.empty()) throw UsageError("-o: no file name given; '-' is standard output");
  return std::nullopt;
}

}  // namespace detect
