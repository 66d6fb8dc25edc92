// thresh-detect: threshold detection over recordings of any length. This file wires the rooms
// together: options reads the command line, input/ opens and reads spans, scan runs the library
// over them, writers/ formats what it kept, and progress shows how far it got.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <thresh/thresh.hpp>
#include <omp.h>

#include "common.hpp"
#include "demo.hpp"
#include "floor_scan.hpp"
#include "input/input_guard.hpp"
#include "input/source.hpp"
#include "input/span_reader.hpp"
#include "noise_floor.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "recording/numbers.hpp"
#include "restart.hpp"
#include "scan.hpp"
#include "signals.hpp"
#include "writers/csv_writer.hpp"
#include "writers/events_writer.hpp"
#include "writers/extract_writer.hpp"
#include "writers/output_file.hpp"
#include "writers/sigmf_writer.hpp"

namespace detect {
namespace {

using recording::float_text;

// Samples per second: --rate, else the recording's core:sample_rate when it is a rate.
std::optional<double> sample_rate(const Options &opt, const std::optional<SigmfRecording> &rec) {
  if (opt.rate || !rec) return opt.rate;
  const auto it = rec->global.find("core:sample_rate");
  if (it == rec->global.end() || !it->is_number()) return std::nullopt;
  const double rate = it->get<double>();
  if (rate > 0 && std::isfinite(rate)) return rate;
  return std::nullopt;
}

// True for the datatypes whose components take 256 values at most: cu8 and ci8, two bytes a sample.
bool few_values(thresh_datatype datatype) { return thresh_datatype_bytes(datatype) == 2; }

// Declares the thresh: extension in a SigMF global object, once, for the keys it adds.
void declare_extension(Json &global) {
  Json &ext = global["core:extensions"];
  if (!ext.is_array()) ext = Json::array();
  for (const Json &e : ext)
    if (e.is_object() && e.value("name", Json()) == "thresh") return;
  ext.push_back(Json{{"name", "thresh"}, {"version", THRESH_DETECT_VERSION}, {"optional", true}});
}

// Records the floor and threshold in a SigMF global object, under the thresh: extension.
void note_floor(Json &global, const NoiseFloor &floor, double snr_db) {
  declare_extension(global);
  global["thresh:noise_floor"] = floor.n0;
  global["thresh:noise_floor_samples"] = floor.used;
  global["thresh:snr_db"] = snr_db;
  global["thresh:threshold"] = floor.threshold;
}

// The false-alarm probability per sample --pfa or --false-alarms asks for, if either does.
std::optional<double> false_alarm_probability(const Options &opt, const std::optional<SigmfRecording> &rec) {
  if (!opt.false_alarms) return opt.pfa;
  const auto rate = sample_rate(opt, rec);
  if (!rate)
    throw UsageError("--false-alarms needs the sample rate: give --rate HZ (the input has no core:sample_rate)");
  const double pfa = *opt.false_alarms / *rate;
  if (!(pfa < 1))
    throw UsageError("--false-alarms " + Json(*opt.false_alarms).dump() + "/s at " + Json(*rate).dump() +
                     " samples per second is not a probability below 1 per sample");
  return pfa;
}

// Records the false-alarm probability and how the floor is found, under the thresh: extension.
void note_pfa(Json &global, const Options &opt, double pfa) {
  declare_extension(global);
  global["thresh:pfa"] = pfa;
  if (opt.false_alarms) global["thresh:false_alarms_per_second"] = *opt.false_alarms;
  global["thresh:floor"] = opt.fixed_floor ? "fixed" : "follows";
  if (!opt.fixed_floor) global["thresh:floor_window"] = opt.floor_window;
}

// Records --snr-db above a floor that follows the stream, under the thresh: extension.
void note_follow(Json &global, const Options &opt) {
  declare_extension(global);
  global["thresh:snr_db"] = *opt.snr_db;
  global["thresh:floor"] = "follows";
  global["thresh:floor_window"] = opt.floor_window;
}

// The JSON text of each capture the output's global describes: the recording's as written, or a raw
// input's one capture at sample 0.
std::vector<std::string_view> capture_texts(const std::optional<SigmfRecording> &rec) {
  if (!rec) return {R"({"core:sample_start": 0})"};
  std::vector<std::string_view> texts;
  for (const auto &c : rec->captures) texts.push_back(rec->text_of(c));
  return texts;
}

int run(const Options &opt) {
  // Open everything before the output exists, so a bad input leaves no output behind.
  Source src;
  // Only sigmf writes the annotations back, and only extraction the captures.
  open_source(src, opt.input, opt.datatype, opt.format == "sigmf" || opt.extract_dir.has_value());
  if (src.holds(opt.output))
    throw UsageError((opt.output == "-" ? "standard output" : "-o " + opt.output) +
                     " is one of the input's files; thresh-detect never writes over its input");
  const std::size_t sample_bytes = thresh_datatype_bytes(src.datatype);
  const std::optional<double> pfa = false_alarm_probability(opt, src.recording);

  if (opt.threads) omp_set_num_threads(*opt.threads);
  // staged: the scanner's staging, made once for the whole recording; two-pass: none, no heap.
  std::unique_ptr<thresh_scanner, void (*)(thresh_scanner *)> scanner(nullptr, thresh_scanner_free);
  if (opt.method == "staged") {
    scanner.reset(thresh_scanner_new());
    if (!scanner) throw std::bad_alloc();
  }

  OutputFile out(opt.output);
  SpanReader reader(src.data, src.datatype);
  const Span *s = nullptr;
  std::uint64_t held = 0;  // samples of *s already copied into `head`
  // A floor measured once (--snr-db, or --pfa / --false-alarms with --fixed-floor): from samples
  // spread over a file, or from a stream's first ones, whose stored bytes are kept in `head` and
  // scanned first.
  std::vector<unsigned char> head;
  float threshold = opt.threshold;
  std::optional<NoiseFloor> floor;
  if ((opt.snr_db || pfa) && !opt.follows_floor()) {
    std::vector<float> measured;
    if (src.data.size) {
      read_spread(src.data, src.datatype, measured);
    } else {
      while (head.size() / sample_bytes < kFloorSamples && !stop_signal() && (s = reader.next())) {
        held = std::min<std::uint64_t>(s->count, kFloorSamples - head.size() / sample_bytes);
        head.insert(head.end(), s->stored, s->stored + held * sample_bytes);
      }
      measured.resize(2 * (head.size() / sample_bytes));
      thresh_convert(src.datatype, head.data(), head.size() / sample_bytes, measured.data());
    }
    // A stop before the first sample leaves nothing to measure, and nothing to scan.
    if (!measured.empty() || !stop_signal()) {
      floor = measure_floor(measured.data(), measured.size() / 2, opt.snr_db.value_or(0));
      // --pfa --fixed-floor: the library's threshold for that probability over the one floor.
      float threshold_sq = 0;
      if (pfa &&
          thresh_floor_threshold(static_cast<float>(floor->n0), *pfa, &floor->threshold, &threshold_sq) != THRESH_OK)
        throw InputError("the noise floor measured is not a power");
      threshold = floor->threshold;
      const std::string how = pfa ? "for a false-alarm probability of " + Json(*pfa).dump() + " per sample"
                                  : Json(*opt.snr_db).dump() + " dB above it";
      std::fprintf(stderr, "%s: noise floor %s (%.2f dB) from %llu samples; threshold %s, %s\n", kProgram,
                   Json(floor->n0).dump().c_str(), 10 * std::log10(floor->n0),
                   static_cast<unsigned long long>(floor->used), float_text(threshold).c_str(), how.c_str());
    }
  }

  const auto &rec = src.recording;
  // SigMF numbers samples from core:offset on, in every output; a raw input from 0.
  const std::uint64_t first = rec ? rec->core_offset : 0;
  const recording::CaptureTable captures =
      rec ? rec->capture_table.with_rate(sample_rate(opt, rec)) : recording::CaptureTable();
  const recording::Annotations no_annotations;
  std::unique_ptr<Writer> writer;
  ExtractWriter *extract = nullptr;  // --extract: the writer takes the stored samples itself
  if (opt.extract_dir) {
    recording::prepare_extract_dir(*opt.extract_dir);
    on_fatal_signal(recording::discard_extract_temporaries);
    auto w = std::make_unique<ExtractWriter>(
        out, rec ? &*rec : nullptr, src.datatype,
        recording::ExtractOptions{.dir = *opt.extract_dir, .threshold = threshold, .gap = opt.gap, .pad = opt.pad,
                                  .max_runs = opt.max_runs, .max_length = opt.max_length, .rate = opt.rate,
                                  .max_runs_name = "--max-runs", .signal_cleanup = true});
    extract = w.get();
    writer = std::move(w);
  } else if (opt.format == "csv") {
    writer = std::make_unique<CsvWriter>(out, few_values(src.datatype));
  } else if (opt.format == "events") {
    writer = std::make_unique<EventsWriter>(out, sample_rate(opt, rec), captures);
  } else {
    Json global = rec ? rec->global : raw_global(src.datatype);
    if (floor && opt.snr_db) note_floor(global, *floor, *opt.snr_db);
    if (pfa) note_pfa(global, opt, *pfa);
    if (floor && pfa) {
      global["thresh:noise_floor"] = floor->n0;
      global["thresh:noise_floor_samples"] = floor->used;
      global["thresh:threshold"] = floor->threshold;
    }
    if (opt.snr_db && opt.follows_floor()) note_follow(global, opt);
    if (captures.informative()) declare_extension(global);  // for thresh:datetime and thresh:frequency
    writer = std::make_unique<SigmfWriter>(
        out, global, capture_texts(rec),
        rec ? rec->annotations : no_annotations, "above threshold",
        std::string(kProgram) + " " + THRESH_DETECT_VERSION,
        (opt.follows_floor() ? std::string("magnitude above its floor window's threshold")
                             : "magnitude above " + float_text(threshold)) +
            " (" + opt.method + ")",
        captures);
  }
  Progress progress(!opt.quiet && ::isatty(STDERR_FILENO), src.data.size);

  // One of the two scans: a threshold fixed for the whole recording, or one that follows the floor;
  // none with --extract, whose writer scans the stored samples itself.
  std::optional<Scan> fixed_scan;
  std::optional<FloorScan> floor_scan;
  if (opt.follows_floor())
    floor_scan.emplace(scanner.get(), src.datatype, opt.gap, first, *writer,
                       FloorRule{pfa, pfa ? std::nullopt : opt.snr_db, opt.floor_window});
  else if (!extract)
    fixed_scan.emplace(scanner.get(), src.datatype, threshold, opt.gap, first, *writer);
  std::uint64_t done = 0;
  auto boundary = captures.next_start(first);  // the next capture's start: no run goes past it
  auto scan_piece = [&](const unsigned char *stored, std::uint64_t n) {
    if (extract) extract->scan(stored, n);
    for (std::uint64_t at = 0; !extract && at < n;) {
      const std::uint64_t number = first + done + at;
      // Up to the boundary, which lies past `number`; compared by distance, as numbers may end at 2^64 - 1.
      const bool cut = boundary && *boundary - number <= n - at;
      const std::uint64_t part = cut ? *boundary - number : n - at;
      auto check = [&] { reader.check_size(); };
      if (floor_scan)
        floor_scan->piece(stored + at * sample_bytes, part, number, check);
      else
        fixed_scan->piece(stored + at * sample_bytes, part, number, check);
      at += part;
      if (cut) {
        if (floor_scan)
          floor_scan->flush();
        else
          fixed_scan->flush();
        boundary = captures.next_start(*boundary);
      }
    }
    out.flush();  // whatever the piece produced reaches a reader now, not when a buffer fills
    done += n;
    progress.update(done * sample_bytes);
  };
  if (!head.empty()) scan_piece(head.data(), head.size() / sample_bytes);
  if (s && held < s->count) scan_piece(s->stored + held * sample_bytes, s->count - held);
  while (!stop_signal() && (s = reader.next())) scan_piece(s->stored, s->count);
  progress.update(done * sample_bytes, true);
  if (floor_scan)
    floor_scan->finish([&] { reader.check_size(); });
  else if (fixed_scan)
    fixed_scan->finish();
  else
    writer->finish();
  out.commit();
  if (stop_signal())
    std::fprintf(stderr, "%s: interrupted by %s after %llu samples; the output holds what they gave\n",
                 kProgram, stop_name(), static_cast<unsigned long long>(done));
  return 0;
}

int main_impl(int argc, char **argv) {
  Options opt;
  if (const auto status = parse_options(argc, argv, opt)) return *status;
  if (opt.demo_dir) {
    std::string meta = write_demo(*opt.demo_dir);
    std::printf("wrote %s and its .sigmf-data; detect its bursts with:\n", meta.c_str());
    std::printf("  %s --threshold %s --format sigmf %s\n", argv[0], kDemoThreshold, meta.c_str());
    return 0;
  }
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
  detect::install_signal_policy();
  detect::install_input_guard(detect::run_fatal_cleanup);
  try {
    return detect::main_impl(argc, argv);
  } catch (const detect::Stopped &e) {
    std::fprintf(stderr, "%s: interrupted by %s %s\n", detect::kProgram, detect::stop_name(), e.what());
    return 0;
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
