// The scan of one stream: the parts of Scan that do not depend on the caller's check.
#include "scan.hpp"

#include <span>

namespace detect {

Scan::Scan(thresh_scanner *scanner, thresh_datatype datatype, float threshold, std::uint64_t gap,
           std::uint64_t first, Writer &writer)
    : scanner_(scanner), datatype_(datatype), format_(thresh_datatype_format(datatype)), threshold_(threshold),
      writer_(writer) {
  if (writer.wants_runs()) runs_.emplace(gap, first);
  // The run figures need every sample as floats, which a direct scan of integers never makes.
  if (runs_ && writer.wants_figures() && format_ != THRESH_CF32) format_ = -1;
  if (format_ < 0) floats_.reset(new float[2 * kConvertSamples]);
}

void Scan::flush() {
  if (runs_)
    if (auto last = runs_->flush()) writer_.add_run(*last);
}

void Scan::finish() {
  flush();
  writer_.finish();
}

void Scan::deliver(const float *floats, std::uint64_t n, std::uint64_t kept) {
  writer_.add(kept_.get(), values_.get(), kept);
  if (!runs_) return;
  const std::span<const std::uint64_t> numbers(kept_.get(), kept);
  auto on_run = [&](const thresh_run &r) { writer_.add_run(r); };
  if (floats)
    runs_->feed(std::span(reinterpret_cast<const thresh_cpp::sample *>(floats), n), numbers, on_run);
  else
    runs_->feed(n, numbers, on_run);
}

}  // namespace detect
