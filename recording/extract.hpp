// Extraction: each run of a recording written as its own SigMF recording (a snippet) in a
// directory, its samples the input's stored bytes, never converted; shared by thresh-detect
// --extract and Python's thresh.extract, so that both write the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <thresh/thresh.hpp>

#include "recording/captures.hpp"
#include "recording/recording.hpp"

namespace recording {

// Snippets written before an extraction stops, unless the caller says otherwise.
inline constexpr std::uint64_t kDefaultMaxRuns = 10000;
// Samples a run may span from its start, unless the caller says otherwise (2^20).
inline constexpr std::uint64_t kDefaultMaxLength = std::uint64_t{1} << 20;

struct ExtractOptions {
  std::string dir;           // where the snippets go: an existing directory, or one to create
  float threshold = 0;       // kept: x*x + y*y > threshold * threshold
  std::uint64_t gap = 0;     // kept samples merge into one run across at most `gap` others
  std::uint64_t pad = 0;     // samples kept before and after each run, clipped at the stream's ends
  std::uint64_t max_runs = kDefaultMaxRuns;      // snippets before the extraction stops with an error
  std::uint64_t max_length = kDefaultMaxLength;  // a run still open this many samples after its start ends there
  std::optional<double> rate;  // samples per second for the captures' times; else core:sample_rate
  std::string max_runs_name = "--max-runs";  // the limit as the caller's messages name it
  bool signal_cleanup = false;  // publish the temporary names for discard_extract_temporaries
};

// The limit of ExtractOptions::max_runs reached: `written` snippets are in the directory.
struct TooManyRuns : std::runtime_error {
  TooManyRuns(const std::string &what, std::uint64_t written) : std::runtime_error(what), written(written) {}
  std::uint64_t written;
};

// Makes `dir` a directory to write snippets into: an existing one, or created (its parent must
// exist); throws OutputError "cannot extract to DIR: ..." for a file, or one that cannot be made.
void prepare_extract_dir(const std::string &dir);

// The snippet name of a run starting at sample `start`: "run-" and the number in 20 digits,
// zero-padded, so that names sort in sample order.
std::string snippet_stem(std::uint64_t start);

// Removes the temporary files of the snippet being written, if an extractor with signal_cleanup
// is writing one; safe in a signal handler.
void discard_extract_temporaries();

// Scans a stream of stored samples and writes each run as a snippet once the samples `pad` past
// its end have arrived (at once at the end of the stream). It keeps only the samples a snippet
// still needs: 2 * pad + max_length samples and a part's worth, twice that at most while the
// oldest are let go.
class Extractor {
 public:
  // An extraction of the stream `rec` describes (nullptr: a raw stream, numbered from 0), stored
  // as `datatype`, into opt.dir (prepared by prepare_extract_dir).
  Extractor(const Recording *rec, thresh_datatype datatype, ExtractOptions opt);
  Extractor(const Extractor &) = delete;
  Extractor &operator=(const Extractor &) = delete;

  // Takes the stream's next `n` samples stored at `stored` and writes the snippets they complete.
  // Throws TooManyRuns past the limit, OutputError when a snippet cannot be written.
  void scan(const unsigned char *stored, std::uint64_t n);
  // Ends the stream: the open run ends, and every snippet waiting is written with the samples
  // there are.
  void finish();
  // The metadata paths written so far, in sample order.
  const std::vector<std::string> &written() const { return written_; }

 private:
  void scan_part(const unsigned char *stored, std::uint64_t n);
  void decided(const thresh_run &run);
  void write_ready(bool all);
  void write_snippet(const thresh_run &run, std::uint64_t end);
  std::string meta_text(const thresh_run &run, std::uint64_t first, std::uint64_t end) const;
  void drop_unneeded();

  ExtractOptions opt_;
  thresh_datatype datatype_;
  std::size_t bytes_;   // per sample
  std::uint64_t first_;  // the stream's first sample's number
  Json global_;         // the input's global object, as each snippet carries it
  Json captures_json_;  // the input's captures
  CaptureTable table_;
  std::optional<std::uint64_t> boundary_;  // the next capture's start: no run goes past it
  thresh_cpp::tracker tracker_;
  std::vector<float> floats_;        // a part converted, for the test and the run figures
  std::vector<unsigned char> held_;  // stored samples from held_first_ to the tracker's next
  std::uint64_t held_first_;
  std::vector<thresh_run> pending_;  // decided runs waiting for their padding after
  std::vector<std::string> written_;
};

// Extracts the runs of the recording at `path` (datatype `given`, else its own) as Extractor
// does, reading its data file to the end; returns the metadata paths written. `who` names the
// caller in messages about `given`.
std::vector<std::string> extract_recording(const std::string &path, std::optional<thresh_datatype> given,
                                           std::string_view who, const ExtractOptions &opt);

}  // namespace recording
