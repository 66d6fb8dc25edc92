// What a recording is: a raw file of samples, or a SigMF recording (a .sigmf-meta and its
// .sigmf-data, or an archive holding them), described once for every front end (thresh-detect,
// the Python extension). Opening one reads and checks its metadata by the rules and messages
// of tests/sigmf/README.md and finds where its samples lie.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thresh/thresh.h>

#include "recording/captures.hpp"
#include "recording/errors.hpp"

namespace recording {

using Json = nlohmann::ordered_json;  // keeps the input's key order in what is written back

enum class Kind {
  raw,         // a file of samples and nothing else
  sigmf_pair,  // a .sigmf-meta beside its .sigmf-data
  archive,     // a .sigmf archive: the recording's metadata and data are members of one tar file
};

// One segment of the recording, as its metadata's captures array describes it.
struct Capture {
  std::uint64_t sample_start = 0;       // core:sample_start, 0 when absent
  std::optional<std::string> datetime;  // core:datetime, when a string
  std::optional<double> frequency;      // core:frequency in Hz, when a number
  std::uint64_t begin = 0, end = 0;     // its object's text in Recording::captures_text
};

// One annotation of the metadata: what the tools use of it at once, and where its object's text is.
struct Annotation {
  std::uint64_t start = 0;  // core:sample_start
  std::uint64_t count = 0;  // core:sample_count when an unsigned 64-bit integer, else 0
  std::uint64_t begin = 0;  // the object's first byte ('{') in Annotations::text
  std::uint64_t end = 0;    // one past its last ('}')
};

// A metadata's annotations, sorted by core:sample_start (stably), and the text they lie in. A
// deque, so that growing it never holds two copies.
struct Annotations {
  std::string text;              // the metadata's text, kept only when there is an annotation
  std::deque<Annotation> items;  // sorted by start, stably
  // The JSON text of the annotation `a`, as written in the metadata.
  std::string_view text_of(const Annotation &a) const {
    return std::string_view(text).substr(static_cast<std::size_t>(a.begin), static_cast<std::size_t>(a.end - a.begin));
  }
};

struct Recording {
  Kind kind = Kind::raw;
  std::string meta_path;           // the .sigmf-meta (or the archive); empty for a raw file
  std::string data_path;           // the file holding the samples ("-": standard input)
  std::uint64_t data_offset = 0;   // byte offset of the first sample in data_path: 0, or a tar member's
  std::uint64_t data_bytes = 0;    // bytes of samples from data_offset on, once known (see sized)
  std::uint64_t samples = 0;       // data_bytes / bytes per sample
  bool sized = false;              // data_bytes and samples are known: a regular file was opened
  thresh_datatype datatype = THRESH_DATATYPE_CF32_LE;  // how the samples are stored
  Json global = Json::object();    // the metadata's global object ({} for a raw file)
  std::uint64_t core_offset = 0;   // global core:offset: the number of the first sample where it was recorded
  std::optional<double> sample_rate;     // core:sample_rate in samples per second, when finite and above 0
  std::vector<Capture> captures;         // in the metadata's order
  CaptureTable capture_table;            // the captures checked: which a sample is in, its time
  std::string captures_text;             // the captures' objects as written, one after another (keep_texts)
  bool keep_texts = true;                // false: no annotation nor capture text kept (checked only)
  Annotations annotations;               // the metadata's annotations, when kept
  // The JSON text of the capture `c`, as written in the metadata.
  std::string_view text_of(const Capture &c) const {
    return std::string_view(captures_text).substr(static_cast<std::size_t>(c.begin), static_cast<std::size_t>(c.end - c.begin));
  }
};

// Describes the recording `path` names, opening nothing but its metadata: a SigMF name in any
// case (name_of) is read as SigMF, every other name as a raw file. The datatype is `given`, else
// the metadata's core:datatype, else the raw file's extension's (raw_datatype). `who` names the
// caller in messages about `given` ("--datatype", "from_recording()"). Throws InputError for a
// recording this layer does not read (a kind not read yet names the file in one line), and
// DatatypeError when `given` contradicts core:datatype. `keep_texts` false: the metadata's
// captures' texts are not kept, and its annotations are checked but not kept (an output that
// writes neither back).
Recording describe_recording(const std::string &path, std::optional<thresh_datatype> given,
                             std::string_view who, bool keep_texts = true);

// Whether a data file may be a stream: `regular_only` refuses anything but a regular file (a
// FIFO is never waited on); `streams` accepts "-" for standard input and any readable file,
// read to its end.
enum class Streams { regular_only, streams };

// The samples' file of a recording, open for reading.
struct DataFile {
  int fd = -1;
  std::string name;        // as messages call it: "input PATH", "standard input", or the path itself
  std::uint64_t size = 0;  // bytes of samples of a regular file, read from the recording's
                           // data_offset; 0: a stream read to its end
  std::uint64_t offset = 0;  // the recording's data_offset: where in the file its first sample is
  struct stat st {};
  DataFile() = default;
  DataFile(const DataFile &) = delete;
  DataFile &operator=(const DataFile &) = delete;
  ~DataFile();  // closes fd unless it is a standard descriptor
};

// Opens the data of `rec` into `data`, named `name` in messages, and for a regular file sets
// rec.data_bytes, rec.samples and rec.sized after checking it holds whole samples (else
// partial_sample). Throws InputError, with the errno for a file that cannot be opened
// (EISDIR for a directory). `open_file` opens the file (open(2) when null): the CLI's ends the
// wait for a FIFO's writer on a stop signal.
void open_data(Recording &rec, DataFile &data, const std::string &name, Streams streams,
               int (*open_file)(const char *path, int flags) = nullptr);

// describe_recording, then its data opened as Streams::regular_only under its own path's name and
// closed again: the whole description, sized.
Recording open_recording(const std::string &path, std::optional<thresh_datatype> given,
                         std::string_view who, bool keep_texts = true);

}  // namespace recording
