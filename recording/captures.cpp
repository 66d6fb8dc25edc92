/*
 * Builds a table of segments sorted by start and answers which one a sample falls in. Captures
 * enter through add, which checks each against first_ and the segment before it; end must follow
 * the last add, so that the table is not left empty. The lookups binary-search the starts and so
 * depend on the strictly ascending order that add enforces.
 */
#include "recording/captures.hpp"

#include <algorithm>
#include <cmath>

namespace recording {

// The parser stores -0 as a signed integer, so the signed branch is needed to accept it.
bool is_count(const Json &v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::uint64_t core_offset_of(const Json &global) {
  const auto it = global.find("core:offset");
  if (it == global.end()) return 0;
  if (!is_count(*it)) throw CaptureError("core:offset is not an unsigned 64-bit integer");
  return it->get<std::uint64_t>();
}

CaptureTable::CaptureTable(const Json &captures, std::uint64_t first, std::optional<double> rate)
    : CaptureTable(first, rate) {
  for (const Json &cap : captures) add(cap);
  end();
}

CaptureTable::CaptureTable(std::uint64_t first, std::optional<double> rate) : first_(first), rate_(rate) {
  // The member's initializer has already put in one segment starting at 0; left there, it would
  // make add refuse a first capture at sample 0 as not coming after it.
  segments_.clear();
}

void CaptureTable::add(const Json &cap) {
  Segment s;
  const auto start = cap.find("core:sample_start");
  if (start == cap.end() || !is_count(*start))
    throw CaptureError("a capture has no core:sample_start that is an unsigned 64-bit integer");
  s.start = start->get<std::uint64_t>();
  const std::string at = "the capture at sample " + std::to_string(s.start);
  if (s.start < first_)
    throw CaptureError(at + " starts before core:offset " + std::to_string(first_) +
                       " (SigMF numbers samples from core:offset on)");
  if (!segments_.empty() && s.start <= segments_.back().start)
    throw CaptureError(at + " does not come after the one before it (captures are sorted by core:sample_start)");
  if (const auto dt = cap.find("core:datetime"); dt != cap.end()) {
    if (dt->is_string()) s.datetime = parse_datetime(dt->get_ref<const std::string &>());
    // A datetime that is not a string leaves s.datetime empty and so fails here too.
    if (!s.datetime)
      throw CaptureError(at + ": core:datetime " + dt->dump(-1, ' ', false, Json::error_handler_t::replace) +
                         " is not a UTC time YYYY-MM-DDTHH:MM:SS[.fraction]Z of the years 1678 to 2261");
  }
  if (const auto f = cap.find("core:frequency"); f != cap.end()) {
    if (!f->is_number() || f->is_boolean()) throw CaptureError(at + ": core:frequency is not a number");
    s.frequency = f->get<double>();
  }
  // A datetime counts only with a rate, because time_of gives nothing without one.
  informative_ = informative_ || s.frequency || (s.datetime && rate_);
  segments_.push_back(s);
}

void CaptureTable::end() {
  if (segments_.empty()) {
    segments_.emplace_back();
    segments_.back().start = first_;
  }
  segments_.shrink_to_fit();
}

CaptureTable CaptureTable::with_rate(std::optional<double> rate) const {
  CaptureTable t = *this;
  t.rate_ = rate;
  // Recomputed from nothing, as a new rate can make the datetimes usable and a missing one can
  // make them useless.
  t.informative_ = false;
  for (const Segment &s : segments_) t.informative_ = t.informative_ || s.frequency || (s.datetime && rate);
  return t;
}

const CaptureTable::Segment *CaptureTable::segment_of(std::uint64_t n) const {
  // The last segment starting at or before n.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), n,
                             [](std::uint64_t v, const Segment &s) { return v < s.start; });
  // With starts 0, 100 and 250, n = 100 finds 250 and steps back to 100.
  return it == segments_.begin() ? nullptr : &*(it - 1);
}

std::optional<std::uint64_t> CaptureTable::next_start(std::uint64_t n) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), n,
                             [](std::uint64_t v, const Segment &s) { return v < s.start; });
  if (it == segments_.end()) return std::nullopt;
  return it->start;
}

std::optional<Nanoseconds> CaptureTable::time_of(std::uint64_t n) const {
  const Segment *s = segment_of(n);
  if (!s || !s->datetime || !rate_) return std::nullopt;
  // segment_of returns a segment starting at or before n, so the subtraction cannot wrap.
  const auto since = samples_to_nanoseconds(n - s->start, *rate_);
  if (!since || *since > INT64_MAX - *s->datetime) return std::nullopt;
  return *s->datetime + *since;
}

std::optional<double> CaptureTable::frequency_of(std::uint64_t n) const {
  const Segment *s = segment_of(n);
  return s ? s->frequency : std::nullopt;
}

}  // namespace recording
