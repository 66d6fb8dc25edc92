/*
 * Formats runs as JSON Lines. The four add calls differ only in passing one run or several, with
 * or without floors, and all go through write_runs, which has put_run build each run's line.
 * put_run is const and keeps its position in local pointers, so several threads can format lines
 * at once.
 */
#include "writers/events_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace detect {

namespace {

// Checks no bound and adds no terminating zero: the line's kRoom must cover the text, so a new or
// longer key counts against it.
char *put(char *p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

// Shortest round-trip text of `v`, or null, which JSON has for what it cannot hold.
char *put_number(char *p, char *end, double v) {
  if (!std::isfinite(v)) return put(p, "null");
  return std::to_chars(p, end, v).ptr;
}

}  // namespace

void EventsWriter::add_run(const thresh_run &run) { write_runs(&run, nullptr, 1); }

void EventsWriter::add_runs(const thresh_run *runs, std::size_t n) { write_runs(runs, nullptr, n); }

void EventsWriter::add_run_with_floor(const thresh_run &run, const RunFloor &floor) { write_runs(&run, &floor, 1); }

void EventsWriter::add_runs_with_floor(const thresh_run *runs, const RunFloor *floors, std::size_t n) {
  write_runs(runs, floors, n);
}

void EventsWriter::write_runs(const thresh_run *runs, const RunFloor *floors, std::size_t n) {
  text_.write(out_, n, kRoom,
              [&](std::size_t i, char *p, char *end, int) { return put_run(p, end, runs[i], floors ? floors + i : nullptr); });
}

char *EventsWriter::put_run(char *p, char *end, const thresh_run &run, const RunFloor *floor) const {
  p = put(p, "{\"start\":");
  p = std::to_chars(p, end, run.start).ptr;
  p = put(p, ",\"length\":");
  p = std::to_chars(p, end, run.length).ptr;
  p = put(p, ",\"peak_db\":");
  p = put_number(p, end, 10 * std::log10(run.peak));
  p = put(p, ",\"mean_db\":");
  p = put_number(p, end, 10 * std::log10(run.mean));
  // A key whose source is unknown is left out altogether, while a known key with a non-finite
  // value stays as null.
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
  if (floor) {  // the threshold as --threshold-db gives it, the floor as a power in dB
    p = put(p, ",\"threshold_db\":");
    // The threshold is an amplitude, hence 20 log10, and the floor a power, hence 10: a threshold
    // of 0.1 and a floor of 0.01 both print about -20.
    p = put_number(p, end, 20 * std::log10(static_cast<double>(floor->threshold)));
    p = put(p, ",\"floor_db\":");
    p = put_number(p, end, 10 * std::log10(static_cast<double>(floor->floor)));
  }
  return put(p, "}\n");
}

}  // namespace detect
