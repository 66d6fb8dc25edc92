// CSV output: a 'sample,x,y' header, then one row per kept sample.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "writers/ordered_text.hpp"
#include "writers/output_file.hpp"
#include "writers/decimal_text.hpp"
#include "writers/writer.hpp"

namespace detect {

// The shortest round-trip text of floats seen recently, by their bits: a recording of 8-bit
// integers holds 256 distinct values, so each is formatted once rather than per row.
class FloatText {
 public:
  static constexpr std::size_t kRoom = 16;  // what put() may write; a float's text is at most 15
  // Writes the text of `v` at `p`, which has kRoom characters of room; returns its end.
  char *put(char *p, float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    Entry &e = entries_[(bits * 2654435761u) >> (32 - kSlotBits)];
    if (e.length == 0 || e.bits != bits) {
      e.bits = bits;
      e.length = static_cast<std::uint8_t>(std::to_chars(e.text, e.text + sizeof e.text, v).ptr - e.text);
    }
    std::memcpy(p, e.text, kRoom);
    return p + e.length;
  }

 private:
  static constexpr int kSlotBits = 12;
  struct Entry {
    std::uint32_t bits = 0;
    std::uint8_t length = 0;  // 0: empty
    char text[kRoom] = {};
  };
  const std::unique_ptr<Entry[]> entries_{new Entry[std::size_t{1} << kSlotBits]};
};

class CsvWriter final : public Writer {
 public:
  // `few_values`: the samples take few distinct values (8-bit integers converted), so their text
  // is remembered; elsewhere the lookups would mostly miss and cost more than they save.
  CsvWriter(OutputFile &out, bool few_values) : out_(out), few_values_(few_values) {
    out_.write("sample,x,y\n");
  }

  // Shortest round-trip text for each value, so every float reads back to itself; the rows are
  // formatted by the team and written in order.
  void add(const std::uint64_t *samples, const float *values, std::size_t n) override {
    // One memory per share of the team, so that each share's lookups stay on its thread.
    while (few_values_ && text_.size() < static_cast<std::size_t>(OrderedText::most_shares()))
      text_.push_back(std::make_unique<FloatText>());
    if (few_values_)
      rows(samples, values, n, [&](char *p, char *, float v, int share) { return text_[share]->put(p, v); });
    else
      rows(samples, values, n, [](char *p, char *, float v, int) { return decimal::put_float(p, v); });
  }
  void finish() override {}

 private:
  template <class Put>
  void rows(const std::uint64_t *samples, const float *values, std::size_t n, Put put) {
    // A number, two floats with the room either writer of them needs, separators.
    constexpr std::size_t room = decimal::kNumberRoom + 2 * std::max(FloatText::kRoom, decimal::kFloatRoom) + 3;
    text_order_.write(out_, n, room, [&](std::size_t i, char *p, char *end, int share) {
      p = decimal::put_number(p, samples[i]);
      *p++ = ',';
      p = put(p, end, values[2 * i], share);
      *p++ = ',';
      p = put(p, end, values[2 * i + 1], share);
      *p++ = '\n';
      return p;
    });
  }

  OutputFile &out_;
  bool few_values_;
  std::vector<std::unique_ptr<FloatText>> text_;  // one per share, or none
  OrderedText text_order_;
};

}  // namespace detect
