// thresh-detect: threshold detection over recordings of any length.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <omp.h>

#include "block_reader.hpp"
#include "common.hpp"
#include "demo.hpp"
#include "output.hpp"
#include "sigmf.hpp"

namespace detect {
namespace {

constexpr const char *kProgram = "thresh-detect";

struct Options {
  std::string input, output = "-", threshold_text, method = "staged", format = "csv", demo_dir;
  std::optional<int> threads;
  std::uint64_t gap = 0;
  bool gap_given = false, quiet = false;
  float threshold = 0;
};

float parse_threshold(const std::string &text) {
  // strtof rounds the decimal straight to float: going through double could round twice.
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  float t = std::strtof(begin, &end);
  if (text.empty() || end != begin + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
    throw UsageError("--threshold: \"" + text + "\" is not a number");
  if (std::isnan(t)) throw UsageError("--threshold: NaN keeps nothing; give a number");
  return t;
}

std::string float_text(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Progress on standard error, at most a few times a second.
class Progress {
 public:
  Progress(bool on, std::uint64_t total_bytes) : on_(on), total_(total_bytes) {
    start_ = last_ = Clock::now();
  }
  void update(std::uint64_t bytes, bool final = false) {
    if (!on_) return;
    auto now = Clock::now();
    if (!final && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? static_cast<double>(bytes) / secs : 0.0;
    char line[160];
    if (total_) {
      double f = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total_));
      int fill = static_cast<int>(f * 30);
      std::string bar(fill, '#');
      bar.resize(30, '.');
      std::snprintf(line, sizeof line, "\r[%s] %5.1f%%  %.2f GiB  %.2f GB/s", bar.c_str(), 100 * f,
                    static_cast<double>(bytes) / (1u << 30), rate / 1e9);
    } else {
      std::snprintf(line, sizeof line, "\r%.2f GiB  %.2f GB/s", static_cast<double>(bytes) / (1u << 30),
                    rate / 1e9);
    }
    std::fputs(line, stderr);
    shown_ = true;
  }
  ~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_, shown_ = false;
  std::uint64_t total_;
  Clock::time_point start_, last_;
};

struct Input {
  int fd = -1;
  std::string name;
  std::uint64_t size = 0;  // 0 when not a regular file
  struct stat st {};
  ~Input() {
    if (fd > STDERR_FILENO) ::close(fd);
  }
};

void open_data(Input &in, const std::string &path) {
  if (path == "-") {
    in.fd = STDIN_FILENO;
    in.name = "standard input";
  } else {
    in.name = path;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw InputError("cannot open " + path + ": " + errno_text());
  }
  if (::fstat(in.fd, &in.st) != 0) throw InputError("cannot read " + in.name + ": " + errno_text());
  if (S_ISDIR(in.st.st_mode)) throw InputError("cannot read " + in.name + ": it is a directory");
  // A regular file is mapped from its start; standard input redirected from a file part-way
  // through is read from where it stands instead.
  if (S_ISREG(in.st.st_mode) && ::lseek(in.fd, 0, SEEK_CUR) == 0) {
    in.size = static_cast<std::uint64_t>(in.st.st_size);
    if (in.size % kSampleBytes)
      throw InputError(in.name + ": the last " + std::to_string(in.size % kSampleBytes) +
                       " bytes are not a whole cf32 sample (8 bytes)");
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
}

bool same_file(const std::string &path, const struct stat &other) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

int run(const Options &opt) {
  // Open everything before the output exists, so a bad input leaves no output behind.
  std::optional<SigmfRecording> rec;
  Input in;
  struct stat meta_st {};
  if (opt.input.ends_with(".sigmf"))
    throw InputError(opt.input + ": SigMF archives are not read; extract the .sigmf-meta and .sigmf-data");
  if (opt.input.ends_with(kMetaSuffix) || opt.input.ends_with(kDataSuffix)) {
    rec = load_sigmf(opt.input);
    open_data(in, rec->data_path);
    if (::stat(rec->meta_path.c_str(), &meta_st) != 0) meta_st = {};
  } else {
    open_data(in, opt.input);
  }
  if (opt.output != "-" && (same_file(opt.output, in.st) || (rec && same_file(opt.output, meta_st))))
    throw UsageError("-o " + opt.output + " is one of the input's files; thresh-detect never writes over its input");

  if (opt.threads) omp_set_num_threads(*opt.threads);
  // staged: the scanner's staging, made once for the whole recording; two-pass: none, no heap.
  std::unique_ptr<thresh_scanner, void (*)(thresh_scanner *)> scanner(nullptr, thresh_scanner_free);
  if (opt.method == "staged") {
    scanner.reset(thresh_scanner_new());
    if (!scanner) throw std::bad_alloc();
  }
  const bool csv = opt.format == "csv";

  OutputFile out(opt.output);
  std::optional<SigmfWriter> sigmf;
  const Json no_annotations = Json::array();
  if (csv) {
    out.write("sample,x,y\n");
  } else {
    const std::string version = std::string(kProgram) + " " + THRESH_DETECT_VERSION;
    const Json captures = rec ? rec->captures : Json::array({Json{{"core:sample_start", 0}}});
    sigmf.emplace(out, rec ? rec->global : raw_global(), captures, rec ? rec->annotations : no_annotations,
                  "above threshold", version,
                  "magnitude above " + float_text(opt.threshold) + " (" + opt.method + ")");
  }
  RunTracker runs(opt.gap);
  RunTracker::Run ended{};
  Progress progress(!opt.quiet && ::isatty(STDERR_FILENO), in.size);

  // Room for a whole piece kept, touched only as far as results are written.
  const std::unique_ptr<float[]> values(new float[2 * kPieceSamples]);
  const std::unique_ptr<std::uint64_t[]> indices(new std::uint64_t[kPieceSamples]);
  std::uint64_t done = 0;
  BlockReader reader(in.fd, in.size, in.name);
  while (const Block *b = reader.next()) {
    const std::uint64_t n = thresh_scan(scanner.get(), b->samples, b->count, b->first, opt.threshold,
                                        values.get(), indices.get());
    for (std::uint64_t i = 0; i < n; ++i) {
      if (csv) {
        char *p = out.reserve(64), *q = p + 64;
        p = std::to_chars(p, q, indices[i]).ptr;
        *p++ = ',';
        p = std::to_chars(p, q, values[2 * i]).ptr;
        *p++ = ',';
        p = std::to_chars(p, q, values[2 * i + 1]).ptr;
        *p++ = '\n';
        out.commit_chars(static_cast<std::size_t>(p - (q - 64)));
      } else if (runs.add(indices[i], ended)) {
        sigmf->add(ended);
      }
    }
    done += b->count;
    progress.update(done * kSampleBytes);
  }
  progress.update(done * kSampleBytes, true);

  if (sigmf) {
    if (runs.finish(ended)) sigmf->add(ended);
    sigmf->finish();
  }
  out.commit();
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
  app.add_option("-t,--threshold", opt.threshold_text,
                 "magnitude threshold: a sample is kept when x*x + y*y > T*T (required)");
  app.add_option("-m,--method", opt.method,
                 "two-pass (no heap, each sample read twice) or staged (each sample read once, through "
                 "6 MiB of staging per thread)")
      ->check(CLI::IsMember({"two-pass", "staged"}))
      ->capture_default_str();
  app.add_option("-j,--threads", opt.threads, "threads that scan (default: the OpenMP runtime's)")
      ->check(CLI::Range(1, 1024));
  app.add_option("-o,--output", opt.output, "output file, '-' for standard output")->capture_default_str();
  app.add_option("-f,--format", opt.format,
                 "csv: 'sample,x,y' rows, one per kept sample; sigmf: a SigMF metadata document with "
                 "one annotation per run of kept samples")
      ->check(CLI::IsMember({"csv", "sigmf"}))
      ->capture_default_str();
  auto *gap = app.add_option("--gap", opt.gap, "sigmf: merge runs separated by at most N samples")
                  ->capture_default_str();
  app.add_flag("-q,--quiet", opt.quiet, "no progress bar (it is shown only when standard error is a terminal)");
  app.footer(
      "Sample numbers count from the first sample of the data, in 64 bits. The data is scanned as "
      "one stream of any length: nothing is padded with zeros, and nothing past the data is read or "
      "reported. An -o file appears only when complete.\n\n"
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
  if (opt.threshold_text.empty() && app.count("--threshold") == 0)
    throw UsageError("--threshold is required (see --help)");
  opt.threshold = parse_threshold(opt.threshold_text);
  opt.gap_given = gap->count() > 0;
  if (opt.gap_given && opt.format != "sigmf") throw UsageError("--gap applies to --format sigmf only");
  return run(opt);
}

}  // namespace
}  // namespace detect

int main(int argc, char **argv) {
  // OpenMP threads that wait for work by spinning, the runtime's default, burn the cores that
  // the reader thread and the other scanning thread need on a machine that runs anything else
  // too: on a busy two-core machine thresh-detect ran five times slower than with passive
  // waiting. The runtime reads its policy once, while it loads, so a default of our own takes
  // a fresh start of this program; a policy in the environment still wins, and should the
  // start fail the run simply goes on as it is.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && ::setenv("OMP_WAIT_POLICY", "passive", 1) == 0)
    ::execv("/proc/self/exe", argv);
  detect::install_cleanup_handlers();
  try {
    return detect::main_impl(argc, argv);
  } catch (const detect::UsageError &e) {
    std::fprintf(stderr, "%s: %s\n", detect::kProgram, e.what());
    return 2;
  } catch (const detect::InputError &e) {
    std::fprintf(stderr, "%s: %s\n", detect::kProgram, e.what());
    return 1;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: out of memory\n", detect::kProgram);
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", detect::kProgram, e.what());
    return 1;
  }
}
