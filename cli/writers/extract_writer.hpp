// Extraction output: each run written as its own SigMF recording in a directory by the recording
// layer's Extractor, and each snippet's metadata path listed in the output as it appears.
#pragma once

#include <cstdint>
#include <string>

#include "recording/extract.hpp"
#include "writers/output_file.hpp"
#include "writers/writer.hpp"

namespace detect {

// Takes the stream's stored samples itself (scan), not the kept ones a Scan hands writers.
class ExtractWriter final : public Writer {
 public:
  // An extraction of the stream `rec` describes (nullptr: raw) stored as `datatype` by `opt`,
  // listing snippets in `out`.
  ExtractWriter(OutputFile &out, const recording::Recording *rec, thresh_datatype datatype,
                recording::ExtractOptions opt)
      : out_(out), extractor_(rec, datatype, std::move(opt)) {}
  // The stream's next `n` stored samples; lists the snippets they complete, even when the run
  // limit stops the extraction.
  void scan(const unsigned char *stored, std::uint64_t n) {
    try {
      extractor_.scan(stored, n);
    } catch (...) {
      list();
      out_.flush();  // the error ends the run before the output's end
      throw;
    }
    list();
  }
  // Ends the stream: writes the snippets still waiting and lists them.
  void finish() override {
    extractor_.finish();
    list();
  }

 private:
  // Writes the paths of the snippets not yet listed, one a line.
  void list() {
    const auto &paths = extractor_.written();
    for (; listed_ < paths.size(); ++listed_) out_.write(paths[listed_] + "\n");
  }

  OutputFile &out_;
  recording::Extractor extractor_;
  std::size_t listed_ = 0;
};

}  // namespace detect
