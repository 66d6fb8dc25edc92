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

SigmfWriter::SigmfWriter(OutputFile &out, const Json &global, const Json &captures, const Json &existing,
                         const std::string &label, const std::string &generator,
                         const std::string &comment, const recording::CaptureTable &table)
    : out_(out), existing_(existing), table_(table) {
  out_.write("{\n  \"global\": " + nested(global, 1) + ",\n  \"captures\": " + nested(captures, 1) +
             ",\n  \"annotations\": [");
  // The same text a JSON library would write for the object, keys in this order.
  tail_ = ",\"core:label\":" + Json(label).dump() + ",\"core:generator\":" + Json(generator).dump();
  if (!comment.empty()) tail_ += ",\"core:comment\":" + Json(comment).dump();
  tail_ += "}";
}

void SigmfWriter::next_entry() {
  out_.write(first_ ? "\n    " : ",\n    ");
  first_ = false;
}

void SigmfWriter::existing_up_to(std::uint64_t start) {
  // The input's own annotation goes first on an equal start.
  while (next_existing_ < existing_.size() &&
         existing_[next_existing_]["core:sample_start"].get<std::uint64_t>() <= start) {
    next_entry();
    out_.write(existing_[next_existing_++].dump());
  }
}

void SigmfWriter::add_run(const thresh_run &run) { write_run(run, nullptr); }

void SigmfWriter::add_run_with_floor(const thresh_run &run, const RunFloor &floor) { write_run(run, &floor); }

void SigmfWriter::write_run(const thresh_run &run, const RunFloor *floor) {
  existing_up_to(run.start);
  next_entry();
  constexpr std::size_t room = 80;  // the two numbers and their keys
  char *p = out_.reserve(room), *end = p + room, *begin = p;
  constexpr std::string_view start_key = "{\"core:sample_start\":", count_key = ",\"core:sample_count\":";
  p = std::copy(start_key.begin(), start_key.end(), p);
  p = std::to_chars(p, end, run.start).ptr;
  p = std::copy(count_key.begin(), count_key.end(), p);
  p = std::to_chars(p, end, run.length).ptr;
  out_.commit_chars(static_cast<std::size_t>(p - begin));
  // SigMF annotations have no key of their own for these: the thresh: extension's, declared in global.
  if (const auto t = table_.time_of(run.start)) out_.write(",\"thresh:datetime\":\"" + recording::format_datetime(*t) + "\"");
  if (const auto f = table_.frequency_of(run.start)) out_.write(",\"thresh:frequency\":" + Json(*f).dump());
  if (floor)
    out_.write(",\"thresh:threshold_db\":" + Json(20 * std::log10(static_cast<double>(floor->threshold))).dump() +
               ",\"thresh:floor_db\":" + Json(10 * std::log10(static_cast<double>(floor->floor))).dump());
  out_.write(tail_);
}

void SigmfWriter::finish() {
  existing_up_to(UINT64_MAX);
  out_.write(first_ ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace detect
