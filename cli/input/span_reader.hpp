// Reads a stream of stored samples span by span on a thread of its own, so that reading the next
// span overlaps detection in the current one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "input/source.hpp"

namespace detect {

struct Span {
  const unsigned char *stored = nullptr;  // `count` samples as the stream stores them, nothing after
  std::uint32_t count = 0;                // samples read from the stream, at most a span's bytes' worth
  std::uint64_t first = 0;                // number of the span's first sample in the stream
  unsigned char *own = nullptr;           // this span's buffer (allocated when first needed)
  void *mapped = nullptr;          // the mapping `stored` lies in (it starts at a page, before `stored`), if any
  std::size_t mapped_bytes = 0;    // its length
};

// A regular file of `size` bytes is mapped a span at a time (the last one only as far as the
// data goes) on the reader thread, and its pages are faulted in by the scan's threads as they
// read them, so detection reads the page cache directly with no copy; any other stream (a pipe, standard input) is read() into buffers
// of our own, and a span is handed over as soon as the stream pauses (kPause without data) or
// kLatency after its first byte arrived, whichever comes first, so what arrives live is scanned
// at once. Spans are handed over as they are: the library takes any number of samples.
class SpanReader {
 public:
  static constexpr int kPauseMs = 5, kLatencyMs = 50;
  // The largest mapped span: each span costs the scan a few meetings of its threads and a
  // mapping costs no buffer, so a large file
  // is mapped in spans of up to this, kSpanBytes times a power of two; its samples fit Span::count.
  static constexpr std::size_t kMappedSpanBytes = std::size_t{256} << 20;
  // The spans a file is mapped in at least, when they can be kSpanBytes or more: the next is
  // mapped while this one is scanned, and progress moves span by span.
  static constexpr std::uint64_t kMappedSpans = 16;
  // Reads `in`, which stays open and owned by the caller and stores samples as `datatype`:
  // `in.size` bytes mapped from `in.offset` on in a regular file, or else the stream to its end.
  SpanReader(const Input &in, thresh_datatype datatype, unsigned buffers = 3);
  ~SpanReader();
  SpanReader(const SpanReader &) = delete;
  SpanReader &operator=(const SpanReader &) = delete;

  // The next span, or nullptr at the end of the stream. The span stays valid until the next
  // call. Throws InputError for a read error or trailing bytes that are not a whole sample; the
  // spans before the fault are delivered first.
  const Span *next();
  // Throws InputError when the file is shorter than it was when opened. Past its new end a cut
  // file reads as zeros, not as a fault, so call this after each span's scan and before its
  // results are used.
  void check_size() const;

 private:
  void run();
  // Fills `s` from the stream; returns false once the stream has no more data.
  bool fill(Span &s);
  bool map(Span &s, std::uint64_t position);
  // The bytes of a mapped span for `size` bytes of samples.
  static std::size_t mapped_span_bytes(std::uint64_t size);
  unsigned char *own_buffer(Span &s);
  void unmap(Span &s);

  int fd_;
  std::uint64_t size_;
  std::uint64_t base_;  // the byte offset of the first sample in the file: an archive member's data
  std::uint64_t floor_;  // the length of a regular file when opened; 0 for other streams
  thresh_datatype datatype_;
  std::size_t sample_bytes_, span_bytes_;  // of one sample and of a whole span, as stored
  unsigned char carry_[kMaxSampleBytes];  // the bytes of a sample cut by a span handed over early
  std::size_t carried_ = 0;
  std::string name_;
  std::vector<std::unique_ptr<unsigned char, void (*)(void *)>> storage_;
  std::vector<Span> spans_;
  std::deque<Span *> free_, ready_;
  Span *held_ = nullptr;
  bool done_ = false, stop_ = false;
  std::atomic<bool> stopping_{false};  // stop_ for a reader waiting on a slow stream
  std::exception_ptr error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace detect
