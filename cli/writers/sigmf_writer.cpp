#include "writers/sigmf_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace detect {

Json raw_global(thresh_datatype datatype) {
  Json g = Json::object();
  g["core:datatype"] = thresh_datatype_name(datatype);
  g["core:version"] = "1.0.0";
  return g;
}

namespace {

// A nested value, indented to sit at `depth` in the enclosing document. A dumped JSON text has
// no raw newline inside strings, so every newline is a line break of the layout.
std::string nested(const Json &v, int depth) {
  std::string text = v.dump(2), pad(2 * depth, ' '), out;
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out += pad;
  }
  return out;
}

}  // namespace

void SigmfWriter::write_compact(std::string_view json) {
  // The input's whitespace outside strings dropped, so that each annotation takes one line.
  bool inside = false, escaped = false;
  std::size_t from = 0;
  for (std::size_t k = 0; k < json.size(); ++k) {
    const char c = json[k];
    if (inside) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inside = false;
    } else if (c == '"') {
      inside = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out_.write(json.substr(from, k - from));
      from = k + 1;
    }
  }
  out_.write(json.substr(from));
}

SigmfWriter::SigmfWriter(OutputFile &out, const Json &global, const std::vector<std::string_view> &captures,
                         const recording::Annotations &existing,
                         const std::string &label, const std::string &generator,
                         const std::string &comment, const recording::CaptureTable &table)
    : out_(out), existing_(existing), table_(table) {
  out_.write("{\n  \"global\": " + nested(global, 1) + ",\n  \"captures\": [");
  for (std::size_t k = 0; k < captures.size(); ++k) {
    out_.write(k ? ",\n    " : "\n    ");
    write_compact(captures[k]);
  }
  out_.write(captures.empty() ? "],\n  \"annotations\": [" : "\n  ],\n  \"annotations\": [");
  // The same text a JSON library would write for the object, keys in this order.
  tail_ = ",\"core:label\":" + Json(label).dump() + ",\"core:generator\":" + Json(generator).dump();
  if (!comment.empty()) tail_ += ",\"core:comment\":" + Json(comment).dump();
  tail_ += "}";
  // A separator, the two numbers and their keys, a datetime and a frequency of at most 64
  // characters each, with their keys, the floor's two figures of at most 32 with theirs, and the tail.
  room_ = 8 + 80 + 2 * (24 + 64) + 2 * (24 + 32) + tail_.size();
}

void SigmfWriter::next_entry() {
  out_.write(first_ ? "\n    " : ",\n    ");
  first_ = false;
}

void SigmfWriter::existing_up_to(std::uint64_t start) {
  // The input's own annotation goes first on an equal start.
  const auto &items = existing_.items;
  while (next_existing_ < items.size() && items[next_existing_].start <= start) {
    next_entry();
    write_compact(existing_.text_of(items[next_existing_++]));
  }
}

void SigmfWriter::add_run(const thresh_run &run) { write_runs(&run, nullptr, 1); }

void SigmfWriter::add_runs(const thresh_run *runs, std::size_t n) { write_runs(runs, nullptr, n); }

void SigmfWriter::add_run_with_floor(const thresh_run &run, const RunFloor &floor) { write_runs(&run, &floor, 1); }

void SigmfWriter::add_runs_with_floor(const thresh_run *runs, const RunFloor *floors, std::size_t n) {
  write_runs(runs, floors, n);
}

void SigmfWriter::write_runs(const thresh_run *runs, const RunFloor *floors, std::size_t n) {
  const auto &items = existing_.items;
  for (std::size_t i = 0; i < n;) {
    existing_up_to(runs[i].start);
    // The runs before the input's next annotation are written together, the first after a
    // separator of its own kind; the annotation goes before the run that starts at or after it.
    std::size_t upto = n;
    if (next_existing_ < items.size()) {
      const std::uint64_t next = items[next_existing_].start;
      upto = static_cast<std::size_t>(
          std::partition_point(runs + i, runs + n, [&](const thresh_run &r) { return r.start < next; }) - runs);
    }
    const bool first = first_;
    first_ = false;
    text_.write(out_, upto - i, room_, [&](std::size_t k, char *p, char *end, int) {
      return put_run(p, end, runs[i + k], floors ? floors + i + k : nullptr, first && k == 0);
    });
    i = upto;
  }
}

char *SigmfWriter::put_run(char *p, char *end, const thresh_run &run, const RunFloor *floor, bool first) const {
  const std::string_view lead = first ? "\n    " : ",\n    ";
  p = std::copy(lead.begin(), lead.end(), p);
  constexpr std::string_view start_key = "{\"core:sample_start\":", count_key = ",\"core:sample_count\":";
  p = std::copy(start_key.begin(), start_key.end(), p);
  p = std::to_chars(p, end, run.start).ptr;
  p = std::copy(count_key.begin(), count_key.end(), p);
  p = std::to_chars(p, end, run.length).ptr;
  // SigMF annotations have no key of their own for these: the thresh: extension's, declared in global.
  if (const auto t = table_.time_of(run.start)) {
    constexpr std::string_view key = ",\"thresh:datetime\":\"";
    p = std::copy(key.begin(), key.end(), p);
    const std::string text = recording::format_datetime(*t);
    p = std::copy(text.begin(), text.end(), p);
    *p++ = '"';
  }
  if (const auto f = table_.frequency_of(run.start)) {
    constexpr std::string_view key = ",\"thresh:frequency\":";
    p = std::copy(key.begin(), key.end(), p);
    const std::string text = Json(*f).dump();
    p = std::copy(text.begin(), text.end(), p);
  }
  if (floor) {
    constexpr std::string_view threshold_key = ",\"thresh:threshold_db\":", floor_key = ",\"thresh:floor_db\":";
    p = std::copy(threshold_key.begin(), threshold_key.end(), p);
    const std::string threshold = Json(20 * std::log10(static_cast<double>(floor->threshold))).dump();
    p = std::copy(threshold.begin(), threshold.end(), p);
    p = std::copy(floor_key.begin(), floor_key.end(), p);
    const std::string level = Json(10 * std::log10(static_cast<double>(floor->floor))).dump();
    p = std::copy(level.begin(), level.end(), p);
  }
  return std::copy(tail_.begin(), tail_.end(), p);
}

void SigmfWriter::finish() {
  existing_up_to(UINT64_MAX);
  out_.write(first_ ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace detect
