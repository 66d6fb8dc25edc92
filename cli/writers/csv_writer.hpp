// CSV output: a 'sample,x,y' header, then one row per kept sample.
#pragma once

#include <charconv>

#include "writers/output_file.hpp"
#include "writers/writer.hpp"

namespace detect {

class CsvWriter final : public Writer {
 public:
  explicit CsvWriter(OutputFile &out) : out_(out) { out_.write("sample,x,y\n"); }

  // Shortest round-trip text for each value, so every float reads back to itself.
  void add(const std::uint64_t *samples, const float *values, std::size_t n) override {
    constexpr std::size_t room = 64;  // a 20-digit number and two floats of at most 15 characters
    for (std::size_t i = 0; i < n; ++i) {
      char *p = out_.reserve(room), *begin = p, *end = p + room;
      p = std::to_chars(p, end, samples[i]).ptr;
      *p++ = ',';
      p = std::to_chars(p, end, values[2 * i]).ptr;
      *p++ = ',';
      p = std::to_chars(p, end, values[2 * i + 1]).ptr;
      *p++ = '\n';
      out_.commit_chars(static_cast<std::size_t>(p - begin));
    }
  }
  void finish() override {}

 private:
  OutputFile &out_;
};

}  // namespace detect
