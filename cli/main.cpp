// thresh-detect: threshold detection over recordings of any length. This file reads the command
// line and wires the rooms together: input/ opens and reads spans, the library scans them,
// writers/ formats what it kept, and progress shows how far it got.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <thresh/thresh.hpp>
#include <omp.h>

#include "common.hpp"
#include "demo.hpp"
#include "input/input_guard.hpp"
#include "input/source.hpp"
#include "input/span_reader.hpp"
#include "noise_floor.hpp"
#include "numbers.hpp"
#include "progress.hpp"
#include "restart.hpp"
#include "writers/csv_writer.hpp"
#include "writers/events_writer.hpp"
#include "writers/output_file.hpp"
#include "writers/sigmf_writer.hpp"

namespace detect {
namespace {

constexpr const char *kProgram = "thresh-detect";

struct Options {
  std::string input, output = "-", threshold_text, method = "staged", format = "csv", demo_dir;
  std::optional<int> threads;
  std::string gap_text = "0", rate_text, snr_text;
  std::uint64_t gap = 0;
  std::optional<double> rate, snr_db;
  bool quiet = false;
  float threshold = 0;
};

// Samples per second: --rate, else the recording's core:sample_rate when it is a rate.
std::optional<double> sample_rate(const Options &opt, const std::optional<SigmfRecording> &rec) {
  if (opt.rate || !rec) return opt.rate;
  const auto it = rec->global.find("core:sample_rate");
  if (it == rec->global.end() || !it->is_number()) return std::nullopt;
  const double rate = it->get<double>();
  if (rate > 0 && std::isfinite(rate)) return rate;
  return std::nullopt;
}

// Records the floor and threshold in a SigMF global object, under the thresh: extension.
void note_floor(Json &global, const NoiseFloor &floor, double snr_db) {
  Json &ext = global["core:extensions"];
  if (!ext.is_array()) ext = Json::array();
  ext.push_back(Json{{"name", "thresh"}, {"version", THRESH_DETECT_VERSION}, {"optional", true}});
  global["thresh:noise_floor"] = floor.n0;
  global["thresh:noise_floor_samples"] = floor.used;
  global["thresh:snr_db"] = snr_db;
  global["thresh:threshold"] = floor.threshold;
}

// The scan of one stream: kept samples to the writer, and through the run tracker the runs they
// make, piece by piece.
class Scan {
 public:
  Scan(thresh_scanner *scanner, float threshold, std::uint64_t gap, Writer &writer)
      : scanner_(scanner), threshold_(threshold), writer_(writer) {
    if (writer.wants_runs()) runs_.emplace(gap, 0);
  }
  // Scans the stream's next `n` samples, the first numbered `first`; the check, run after the
  // scan and before its results are used, throws when they cannot be trusted.
  template <class Check>
  void piece(const float *samples, std::uint64_t n, std::uint64_t first, Check &&check) {
    const std::uint64_t kept = thresh_scan(scanner_, samples, n, first, threshold_, values_.get(), kept_.get());
    check();
    writer_.add(kept_.get(), values_.get(), kept);
    if (runs_)
      runs_->feed(std::span(reinterpret_cast<const thresh_cpp::sample *>(samples), n),
                  std::span<const std::uint64_t>(kept_.get(), kept), [&](const thresh_run &r) { writer_.add_run(r); });
  }
  // Ends the open run at the last sample scanned and completes the writer's document.
  void finish() {
    if (runs_)
      if (auto last = runs_->finish()) writer_.add_run(*last);
    writer_.finish();
  }

 private:
  thresh_scanner *scanner_;
  float threshold_;
  Writer &writer_;
  std::optional<thresh_cpp::tracker> runs_;
  // Room for a whole span kept, touched only as far as results are written.
  const std::unique_ptr<float[]> values_{new float[2 * kSpanSamples]};
  const std::unique_ptr<std::uint64_t[]> kept_{new std::uint64_t[kSpanSamples]};
};

int run(const Options &opt) {
  // Open everything before the output exists, so a bad input leaves no output behind.
  Source src;
  open_source(src, opt.input);
  if (src.holds(opt.output))
    throw UsageError((opt.output == "-" ? "standard output" : "-o " + opt.output) +
                     " is one of the input's files; thresh-detect never writes over its input");

  if (opt.threads) omp_set_num_threads(*opt.threads);
  // staged: the scanner's staging, made once for the whole recording; two-pass: none, no heap.
  std::unique_ptr<thresh_scanner, void (*)(thresh_scanner *)> scanner(nullptr, thresh_scanner_free);
  if (opt.method == "staged") {
    scanner.reset(thresh_scanner_new());
    if (!scanner) throw std::bad_alloc();
  }

  OutputFile out(opt.output);
  SpanReader reader(src.data);
  const Span *s = nullptr;
  std::uint64_t held = 0;  // samples of *s already read into `head`
  // --snr-db: the floor from samples spread over a file, or from a stream's first ones, which
  // are kept in `head` and scanned first.
  std::vector<float> head;
  float threshold = opt.threshold;
  std::optional<NoiseFloor> floor;
  if (opt.snr_db) {
    std::vector<float> spread;
    if (src.data.size) {
      read_spread(src.data, spread);
    } else {
      while (head.size() / 2 < kFloorSamples && !stop_signal() && (s = reader.next())) {
        held = std::min<std::uint64_t>(s->count, kFloorSamples - head.size() / 2);
        head.insert(head.end(), s->samples, s->samples + 2 * held);
      }
    }
    const auto &measured = src.data.size ? spread : head;
    floor = measure_floor(measured.data(), measured.size() / 2, *opt.snr_db);
    threshold = floor->threshold;
    std::fprintf(stderr, "%s: noise floor %s (%.2f dB) from %llu samples; threshold %s, %s dB above it\n",
                 kProgram, Json(floor->n0).dump().c_str(), 10 * std::log10(floor->n0),
                 static_cast<unsigned long long>(floor->used), float_text(threshold).c_str(),
                 Json(*opt.snr_db).dump().c_str());
  }

  const auto &rec = src.recording;
  const Json no_annotations = Json::array();
  std::unique_ptr<Writer> writer;
  if (opt.format == "csv") {
    writer = std::make_unique<CsvWriter>(out);
  } else if (opt.format == "events") {
    writer = std::make_unique<EventsWriter>(out, sample_rate(opt, rec));
  } else {
    Json global = rec ? rec->global : raw_global();
    if (floor) note_floor(global, *floor, *opt.snr_db);
    writer = std::make_unique<SigmfWriter>(
        out, global, rec ? rec->captures : Json::array({Json{{"core:sample_start", 0}}}),
        rec ? rec->annotations : no_annotations, "above threshold",
        std::string(kProgram) + " " + THRESH_DETECT_VERSION,
        "magnitude above " + float_text(threshold) + " (" + opt.method + ")");
  }
  Progress progress(!opt.quiet && ::isatty(STDERR_FILENO), src.data.size);

  Scan scan(scanner.get(), threshold, opt.gap, *writer);
  std::uint64_t done = 0;
  auto scan_piece = [&](const float *samples, std::uint64_t n) {
    scan.piece(samples, n, done, [&] { reader.check_size(); });
    out.flush();  // whatever the piece produced reaches a reader now, not when a buffer fills
    done += n;
    progress.update(done * kSampleBytes);
  };
  if (!head.empty()) scan_piece(head.data(), head.size() / 2);
  if (s && held < s->count) scan_piece(s->samples + 2 * held, s->count - held);
  while (!stop_signal() && (s = reader.next())) scan_piece(s->samples, s->count);
  progress.update(done * kSampleBytes, true);
  scan.finish();
  out.commit();
  if (const int sig = stop_signal())
    std::fprintf(stderr, "%s: interrupted by %s after %llu samples; the output holds what they gave\n",
                 kProgram, sig == SIGINT ? "SIGINT" : "SIGTERM", static_cast<unsigned long long>(done));
  return 0;
}

int main_impl(int argc, char **argv) {
  Options opt;
  CLI::App app{"Finds the samples of a cf32 recording whose magnitude exceeds a threshold.", kProgram};
  app.set_version_flag("--version", [] {
    return std::string(kProgram) + " " + THRESH_DETECT_VERSION + " (libthresh " + thresh_version() +
           ", " + thresh_isa() + " kernels)";
  });
  app.add_option("INPUT", opt.input,
                 "raw cf32 file (interleaved little-endian float32 I/Q, no header), '-' for standard "
                 "input, or a SigMF recording's .sigmf-meta (datatype cf32_le)");
  auto *threshold = app.add_option("-t,--threshold", opt.threshold_text,
                 "magnitude threshold: a sample is kept when x*x + y*y > T*T (this or --snr-db is "
                 "required); T is rounded "
                 "to the nearest float, and a T past float's range (3.4028235e+38) is refused");
  auto *snr = app.add_option("--snr-db", opt.snr_text,
                             "instead of -t: T = sqrt(N0 * 10^(D/10)), N0 = median(x*x + y*y) / ln 2 of the "
                             "first 2^20 samples of a stream, or of 2^20 spread over a file (1024 groups "
                             "of 1024); N0 and T go to standard error and a sigmf output's global");
  threshold->excludes(snr);
  app.add_option("-m,--method", opt.method,
                 "two-pass (no heap, each sample read twice) or staged (each sample read once, through "
                 "6 MiB of staging per thread)")
      ->check(CLI::IsMember({"two-pass", "staged"}))
      ->capture_default_str();
  app.add_option("-j,--threads", opt.threads, "threads that scan (default: the OpenMP runtime's)")
      ->check(CLI::Range(1, 1024));
  app.add_option("-o,--output", opt.output,
                 "output file, '-' for standard output; a link is followed to its target; a device, "
                 "FIFO or descriptor such as /dev/stdout is written in place; a regular file appears, or "
                 "is replaced keeping its mode, only when complete")
      ->capture_default_str();
  app.add_option("-f,--format", opt.format,
                 "csv: 'sample,x,y' rows, one per kept sample; sigmf: a SigMF metadata document with "
                 "one annotation per run of kept samples; events: JSON Lines, one object per run "
                 "(start, length, peak_db, mean_db, and time when the rate is known), each written "
                 "as soon as its run ends")
      ->check(CLI::IsMember({"csv", "sigmf", "events"}))
      ->capture_default_str();
  auto *gap = app.add_option("--gap", opt.gap_text,
                             "sigmf, events: merge runs separated by at most N samples (0 to 2^64 - 1)")
                  ->capture_default_str();
  auto *rate = app.add_option("--rate", opt.rate_text,
                              "events: samples per second, giving each run its time in seconds "
                              "(start / rate); default: a SigMF recording's core:sample_rate");
  app.add_flag("-q,--quiet", opt.quiet, "no progress bar (it is shown only when standard error is a terminal)");
  app.footer(
      "Sample numbers count from the first sample of the data, in 64 bits. The data is scanned as "
      "one stream of any length: nothing is padded with zeros, and nothing past the data is read or "
      "reported. A regular -o file appears only when complete. On a pipe, what has arrived is "
      "scanned at each pause of the input and at least every 50 ms, and every format writes out what "
      "it found at once. SIGINT or SIGTERM stops reading and completes the output of what was read "
      "(exit status 0); a second one ends the run at once, leaving no -o file.\n\n"
      "Exit status: 0 success, 1 input or output error, 2 usage error.");
  auto *demo = app.add_subcommand("demo", "write a small SigMF recording with known bursts into DIR "
                                          "and print the command that detects them");
  demo->add_option("DIR", opt.demo_dir, "directory to write thresh-demo.sigmf-{meta,data} into")->required();
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string what = e.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    throw UsageError(what + " (see --help)");
  }

  if (*demo) {
    std::string meta = write_demo(opt.demo_dir);
    std::printf("wrote %s and its .sigmf-data; detect its bursts with:\n", meta.c_str());
    std::printf("  %s --threshold %s --format sigmf %s\n", argv[0], kDemoThreshold, meta.c_str());
    return 0;
  }
  if (opt.input.empty()) throw UsageError("no INPUT given (see --help)");
  if (snr->count() > 0) {
    opt.snr_db = parse_snr(opt.snr_text);
  } else {
    if (opt.threshold_text.empty() && threshold->count() == 0)
      throw UsageError("--threshold or --snr-db is required (see --help)");
    opt.threshold = parse_threshold(opt.threshold_text);
  }
  if (gap->count() > 0 && opt.format == "csv") throw UsageError("--gap applies to --format sigmf and events only");
  opt.gap = parse_gap(opt.gap_text);
  if (rate->count() > 0) {
    opt.rate = parse_rate(opt.rate_text);
    if (opt.format != "events") throw UsageError("--rate applies to --format events only");
  }
  if (opt.output.empty()) throw UsageError("-o: no file name given; '-' is standard output");
  // Checked before any file is opened, which could otherwise take a closed standard output's place.
  if (opt.output == "-" && ::fcntl(STDOUT_FILENO, F_GETFD) < 0)
    throw OutputError("cannot write standard output: " + errno_text());
  // A scan is about to run, so a fresh start is worth its cost; it comes before any file is
  // opened, since opening a FIFO twice could lose what its writer sent in between.
  restart_with_passive_waiting(argv);
  return run(opt);
}

}  // namespace
}  // namespace detect

int main(int argc, char **argv) {
  detect::install_output_cleanup();
  detect::install_input_guard(detect::discard_partial_output);
  try {
    return detect::main_impl(argc, argv);
  } catch (const detect::UsageError &e) {
    std::fprintf(stderr, "%s: %s\n", detect::kProgram, e.what());
    return 2;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: out of memory\n", detect::kProgram);
    return 1;
  } catch (const std::exception &e) {  // InputError, OutputError and the unforeseen
    std::fprintf(stderr, "%s: %s\n", detect::kProgram, e.what());
    return 1;
  }
}
