#include "writers/events_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace detect {

namespace {

char *put(char *p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

// Shortest round-trip text of `v`, or null, which JSON has for what it cannot hold.
char *put_number(char *p, char *end, double v) {
  if (!std::isfinite(v)) return put(p, "null");
  return std::to_chars(p, end, v).ptr;
}

}  // namespace

void EventsWriter::add_run(const thresh_run &run) {
  constexpr std::size_t room = 256;  // two 20-digit numbers, four doubles of at most 24 characters, a time, keys
  char *p = out_.reserve(room), *begin = p, *end = p + room;
  p = put(p, "{\"start\":");
  p = std::to_chars(p, end, run.start).ptr;
  p = put(p, ",\"length\":");
  p = std::to_chars(p, end, run.length).ptr;
  p = put(p, ",\"peak_db\":");
  p = put_number(p, end, 10 * std::log10(run.peak));
  p = put(p, ",\"mean_db\":");
  p = put_number(p, end, 10 * std::log10(run.mean));
  if (rate_) {
    p = put(p, ",\"time\":");
    p = put_number(p, end, static_cast<double>(run.start) / *rate_);
  }
  if (const auto t = captures_.time_of(run.start)) {
    p = put(p, ",\"datetime\":\"");
    p = put(p, recording::format_datetime(*t));
    p = put(p, "\"");
  }
  if (const auto f = captures_.frequency_of(run.start)) {
    p = put(p, ",\"frequency\":");
    p = put_number(p, end, *f);
  }
  p = put(p, "}\n");
  out_.commit_chars(static_cast<std::size_t>(p - begin));
}

}  // namespace detect
