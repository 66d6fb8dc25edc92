// thresh for C++: a header-only layer over the C functions of <thresh/thresh.h>
// for data held as std::complex<float> (whose layout is the interleaved x, y
// pair the library reads). Needs C++20 (std::span).
//
// The namespace is thresh_cpp because `thresh` is already the name of a global
// function of the C interface.
//
// A stream of any length, through a scanner kept for the whole stream:
//
//     thresh_cpp::scanner scan;                     // staging, allocated once
//     std::vector<std::complex<float>> values(samples.size());
//     std::vector<std::uint64_t> indices(samples.size());
//     auto kept = thresh_cpp::detect(samples, 0.5f, scan, values, indices, first);
//     for (std::size_t i = 0; i < kept.size(); ++i)
//         use(kept.indices[i], kept.values[i]);
//
// Recordings stored as integers, read directly (cu8 here) or converted first:
//
//     std::vector<std::uint8_t> iq = ...;           // x0, y0, x1, y1, ... as rtl_sdr writes them
//     auto kept = thresh_cpp::detect(iq, 0.5f, scan, values, indices, first);
//     thresh_cpp::convert(thresh_cpp::datatype("ci32_be"), stored_bytes, floats);
//
// One block at a time, by the block drivers:
//
//     thresh_cpp::result out;                       // worst-case storage, 12 MiB, once
//     auto kept = thresh_cpp::detect(block, 0.5f, out);
//
// Nothing here allocates except the constructors of `scanner` and `result`
// (and the messages of the exceptions it throws); a block detect() with
// method::staged (thresh2) makes the library take (and release) its staging
// buffers inside the call. Misuse that would corrupt memory (a range that is not one
// block, outputs too short or overlapping the samples, a moved-from result or
// scanner) throws before the library runs.
#ifndef THRESH_THRESH_HPP
#define THRESH_THRESH_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "<thresh/thresh.hpp> needs C++20; C code includes <thresh/thresh.h>"
#endif

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "thresh.h"

namespace thresh_cpp {

inline constexpr std::size_t block_len = THRESH_BLOCK_LEN;

using sample = std::complex<float>;
// Exactly one block of samples to examine.
using block = std::span<const sample, block_len>;
// Caller-owned output storage, sized for the worst case (every sample kept).
using value_out = std::span<sample, block_len>;
using index_out = std::span<std::uint32_t, block_len>;

// How a block is read. Staged means each sample is read once, into staging (here
// thresh2's buffers; a stream's detect() with a scanner is staged in the scanner's);
// two-pass means each is read twice and no heap is used.
enum class method {
    two_pass,  // thresh: two reads of the block, no heap
    staged,    // thresh2: one read, 12 MiB of staging buffers taken and freed per call
};

// The kept samples of one block, in ascending sample number: values[i] is the
// sample numbered indices[i]. A view: valid while the storage it came from is
// neither destroyed nor reused by another call.
struct kept_samples {
    std::span<const sample> values;
    std::span<const std::uint32_t> indices;

    std::size_t size() const noexcept { return indices.size(); }
    bool empty() const noexcept { return indices.empty(); }
};
// The old name of kept_samples, kept for code written against it.
using hits [[deprecated("thresh_cpp::hits is now kept_samples")]] = kept_samples;

namespace detail {
inline bool overlap(const void *a, std::size_t a_bytes, const void *b, std::size_t b_bytes) noexcept {
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    return x < y + b_bytes && y < x + a_bytes;
}
}  // namespace detail

// Runs the chosen method into caller-owned storage; entries past the returned
// count are left as they were. The library reads the block while other threads
// write the outputs, so storage that overlaps the block or the other output
// would come back corrupt: throws std::invalid_argument instead.
inline kept_samples detect(block samples, float threshold, value_out values, index_out indices,
                   method how = method::two_pass) {
    if (detail::overlap(values.data(), values.size_bytes(), samples.data(), samples.size_bytes()) ||
        detail::overlap(indices.data(), indices.size_bytes(), samples.data(), samples.size_bytes()) ||
        detail::overlap(values.data(), values.size_bytes(), indices.data(), indices.size_bytes()))
        throw std::invalid_argument("thresh_cpp::detect: outputs overlap the block or each other");
    const auto *in = reinterpret_cast<const float *>(samples.data());
    auto *out = reinterpret_cast<float *>(values.data());
    const std::uint32_t n = how == method::staged ? thresh2(in, out, indices.data(), threshold)
                                                  : thresh(in, out, indices.data(), threshold);
    return {values.first(n), indices.first(n)};
}

// Worst-case output storage, allocated once by the constructor and reused by
// every detect() into it; holds the kept samples of the last call.
class result {
   public:
    result()
        : values_(std::make_unique<sample[]>(block_len)),
          indices_(std::make_unique<std::uint32_t[]>(block_len)) {}
    // Moving hands the storage over; the moved-from result is empty, and a
    // detect() into it throws std::logic_error until it is assigned another.
    result(result &&other) noexcept
        : values_(std::move(other.values_)),
          indices_(std::move(other.indices_)),
          count_(std::exchange(other.count_, 0)) {}
    result &operator=(result &&other) noexcept {
        values_ = std::move(other.values_);
        indices_ = std::move(other.indices_);
        count_ = std::exchange(other.count_, 0);
        return *this;
    }

    kept_samples view() const noexcept {
        return {std::span<const sample>(values_.get(), count_),
                std::span<const std::uint32_t>(indices_.get(), count_)};
    }
    std::size_t size() const noexcept { return count_; }

   private:
    friend kept_samples detect(block, float, result &, method);
    std::unique_ptr<sample[]> values_;
    std::unique_ptr<std::uint32_t[]> indices_;
    std::size_t count_ = 0;
};

// Runs the chosen method into `into`, replacing what it held.
inline kept_samples detect(block samples, float threshold, result &into, method how = method::two_pass) {
    if (!into.values_) throw std::logic_error("thresh_cpp::detect: into a moved-from result");
    const kept_samples h = detect(samples, threshold, value_out(into.values_.get(), block_len),
                          index_out(into.indices_.get(), block_len), how);
    into.count_ = h.size();
    return h;
}

// A fixed-extent view of a contiguous range holding exactly one block, such as
// a std::vector<std::complex<float>>; throws std::length_error otherwise, where
// an unchecked conversion would let the library read or write past the range.
template <class T>
std::span<T, block_len> whole_block(std::span<T> s) {
    if (s.size() != block_len)
        throw std::length_error("thresh_cpp::whole_block: the range does not hold 1048576 elements");
    return std::span<T, block_len>(s.data(), block_len);
}
template <std::ranges::contiguous_range R>
    requires std::ranges::sized_range<R>
auto whole_block(R &range) {
    return whole_block(std::span(std::ranges::data(range), std::ranges::size(range)));
}

// ---- Streams of any length ----------------------------------------------

// The kept samples of a scanned range, in ascending sample number: values[i]
// is the sample numbered indices[i] (first + its position). A view into the
// caller's storage.
struct stream_kept_samples {
    std::span<const sample> values;
    std::span<const std::uint64_t> indices;

    std::size_t size() const noexcept { return indices.size(); }
    bool empty() const noexcept { return indices.empty(); }
};
// The old name of stream_kept_samples, kept for code written against it.
using stream_hits [[deprecated("thresh_cpp::stream_hits is now stream_kept_samples")]] = stream_kept_samples;

// Staging memory for detect() over a stream, allocated once and reused by every
// call: keep one for the life of a stream. Throws std::bad_alloc when memory is
// short. Not to be shared between threads: it serves one call at a time, and a
// call that finds it in use by another runs without it (no heap, each sample
// read twice, the same result). Use one per thread that scans.
class scanner {
   public:
    scanner() : handle_(thresh_scanner_new()) {
        if (!handle_) throw std::bad_alloc();
    }
    // Moving hands the staging over: a scanner moved from by construction holds
    // none, and a detect() with it throws std::logic_error until it is assigned
    // another; move assignment swaps the two scanners' staging.
    scanner(scanner &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    scanner &operator=(scanner &&other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~scanner() { thresh_scanner_free(handle_); }

    // The C handle, for calling thresh_scan directly; owned by this object.
    thresh_scanner *get() const noexcept { return handle_; }

   private:
    thresh_scanner *handle_;
};

// How many samples detect() keeps: one read, nothing allocated. For sizing the
// outputs exactly before a detect() into them.
inline std::size_t count(std::span<const sample> samples, float threshold) noexcept {
    return std::size_t(thresh_count(reinterpret_cast<const float *>(samples.data()), samples.size(), threshold));
}

// ---- Stored formats -------------------------------------------------------

namespace detail {
template <class T>
inline constexpr bool is_direct_component =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t>;
}  // namespace detail

// Interleaved components x0, y0, x1, y1, ... of std::uint8_t (cu8),
// std::int8_t (ci8) or std::int16_t (ci16 in this host's byte order), which
// the scanner reads directly, converting them by the rule in <thresh/thresh.h>.
// Made from any contiguous range of one of those types (a std::vector, a
// std::span, an array); an odd number of components throws
// std::invalid_argument. A view: the range must outlive it.
class components {
   public:
    template <std::ranges::contiguous_range R>
        requires std::ranges::sized_range<R> && detail::is_direct_component<std::ranges::range_value_t<R>>
    components(const R &range)
        : data_(std::ranges::data(range)),
          size_(std::ranges::size(range) / 2),
          bytes_(std::ranges::size(range) * sizeof(std::ranges::range_value_t<R>)) {
        using T = std::ranges::range_value_t<R>;
        format_ = std::is_same_v<T, std::uint8_t> ? THRESH_CU8 : std::is_same_v<T, std::int8_t> ? THRESH_CI8 : THRESH_CI16;
        if (std::ranges::size(range) % 2)
            throw std::invalid_argument("thresh_cpp::components: an odd number of components is not whole samples");
    }

    const void *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }  // samples, two components each
    std::size_t size_bytes() const noexcept { return bytes_; }
    thresh_format format() const noexcept { return format_; }

   private:
    const void *data_;
    std::size_t size_, bytes_;
    thresh_format format_;
};

// How many samples detect() keeps of stored components: one read, nothing
// allocated. For sizing the outputs exactly before a detect() into them.
inline std::size_t count(components samples, float threshold) noexcept {
    return std::size_t(thresh_count_format(samples.data(), samples.size(), samples.format(), threshold));
}

namespace detail {
// Scans n samples stored in `format` (bytes long) with `handle` (nullptr: no
// heap, two reads of each sample) after checking that the outputs can take
// every kept sample and overlap nothing.
inline stream_kept_samples scan(thresh_scanner *handle, const void *stored, std::size_t n, std::size_t bytes,
                        thresh_format format, float threshold, std::span<sample> values,
                        std::span<std::uint64_t> indices, std::uint64_t first) {
    if (overlap(values.data(), values.size_bytes(), stored, bytes) ||
        overlap(indices.data(), indices.size_bytes(), stored, bytes) ||
        overlap(values.data(), values.size_bytes(), indices.data(), indices.size_bytes()))
        throw std::invalid_argument("thresh_cpp::detect: outputs overlap the samples or each other");
    // Outputs as long as the input always suffice; shorter ones must hold the count.
    const std::size_t room = std::min(values.size(), indices.size());
    if (room < n && thresh_count_format(stored, n, format, threshold) > room)
        throw std::length_error("thresh_cpp::detect: outputs too short for the kept samples");
    // Bounded, so samples changed by another thread since they were counted
    // cannot make the library write past the outputs.
    const std::uint64_t found = thresh_scan_format_bounded(handle, stored, n, first, format, threshold, room,
                                                           reinterpret_cast<float *>(values.data()), indices.data());
    if (found > room) throw std::runtime_error("thresh_cpp::detect: the samples changed during the call");
    return {values.first(found), indices.first(found)};
}

inline stream_kept_samples scan(thresh_scanner *handle, std::span<const sample> samples, float threshold,
                        std::span<sample> values, std::span<std::uint64_t> indices, std::uint64_t first) {
    return scan(handle, samples.data(), samples.size(), samples.size_bytes(), THRESH_CF32, threshold, values,
                indices, first);
}
}  // namespace detail

// Keeps the samples of any contiguous range, numbered first, first + 1, ...,
// through the scanner's staging (each sample read once). Outputs need room for
// the kept samples: as long as `samples`, or count() long; they are checked,
// and entries past the returned count are left as they were.
inline stream_kept_samples detect(std::span<const sample> samples, float threshold, scanner &with,
                          std::span<sample> values, std::span<std::uint64_t> indices, std::uint64_t first = 0) {
    if (!with.get()) throw std::logic_error("thresh_cpp::detect: with a moved-from scanner");
    return detail::scan(with.get(), samples, threshold, values, indices, first);
}

// The same without a scanner: no heap at all, each sample read twice.
inline stream_kept_samples detect(std::span<const sample> samples, float threshold, std::span<sample> values,
                          std::span<std::uint64_t> indices, std::uint64_t first = 0) {
    return detail::scan(nullptr, samples, threshold, values, indices, first);
}

// ---- Runs of kept samples --------------------------------------------------

// A run: start, length, and the peak and mean |z|^2 of its samples in double
// (the merge rule and the figures are those of <thresh/thresh.h>).
using run = thresh_run;

// The runs of one stream, fed call after call: each run goes to on_run(const
// run &) in order, from the call that decides it. Allocated once (16 MiB, for
// scan's kept numbers); throws std::bad_alloc when memory is short. Serves one
// call at a time. An exception from on_run propagates, and the runs the same
// library call decided after that one (at most 63) are lost.
//
//     thresh_cpp::scanner staging;
//     thresh_cpp::tracker runs(/*gap=*/16, /*first=*/0);
//     for (auto part : stream) runs.scan(part, 0.5f, staging, print);
//     if (auto last = runs.flush()) print(*last);
class tracker {
   public:
    explicit tracker(std::uint64_t gap = 0, std::uint64_t first = 0) : handle_(thresh_tracker_new(gap, first)) {
        if (!handle_) throw std::bad_alloc();
    }
    // Moving hands the stream over; any call on the moved-from tracker throws
    // std::logic_error until it is assigned another.
    tracker(tracker &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    tracker &operator=(tracker &&other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~tracker() { thresh_tracker_free(handle_); }

    // The C handle, for calling thresh_tracker_* directly; owned by this object.
    thresh_tracker *get() const noexcept { return handle_; }

    // Feeds the stream's next samples and the numbers of the kept ones among
    // them, ascending (as detect() gives them). Throws std::invalid_argument,
    // having fed what precedes it, at a kept number out of order or not among
    // the samples, or when the stream would pass 2^64 - 1 samples.
    template <class F>
    void feed(std::span<const sample> samples, std::span<const std::uint64_t> kept, F &&on_run) {
        feed_all(reinterpret_cast<const float *>(samples.data()), samples.size(), kept, on_run);
    }
    // The same for `n` samples not at hand, whose |z|^2 counts as NaN: the mean
    // of a run among them is NaN, its peak NaN unless other calls had samples.
    template <class F>
    void feed(std::uint64_t n, std::span<const std::uint64_t> kept, F &&on_run) {
        feed_all(nullptr, n, kept, on_run);
    }

    // Scans the stream's next samples through the scanner's staging and feeds
    // them with the ones kept against `threshold`.
    template <class F>
    void scan(std::span<const sample> samples, float threshold, scanner &with, F &&on_run) {
        if (!with.get()) throw std::logic_error("thresh_cpp::tracker::scan: with a moved-from scanner");
        scan_all(with.get(), samples, threshold, on_run);
    }
    // The same without a scanner: no heap, each sample read twice by the scan.
    template <class F>
    void scan(std::span<const sample> samples, float threshold, F &&on_run) {
        scan_all(nullptr, samples, threshold, on_run);
    }

    // Ends the open run where the stream has been fed so far and returns it;
    // nothing when none is open. The stream goes on.
    std::optional<run> flush() {
        run r;
        if (thresh_tracker_flush(checked(), &r)) return r;
        return std::nullopt;
    }
    // The old name of flush(), kept for code written against it.
    [[deprecated("thresh_cpp::tracker::finish is now flush")]] std::optional<run> finish() { return flush(); }
    // The open run as it would end now, if one is open.
    std::optional<run> open_run() const {
        run r;
        if (thresh_tracker_peek(checked(), &r)) return r;
        return std::nullopt;
    }
    // The number of the next sample the stream expects.
    std::uint64_t next() const { return thresh_tracker_next(checked()); }

   private:
    static constexpr std::size_t batch = 64;

    thresh_tracker *checked() const {
        if (!handle_) throw std::logic_error("thresh_cpp::tracker: a moved-from tracker");
        return handle_;
    }
    // Hands out the runs one library call wrote to `out` and says whether it
    // stopped with samples left for another call.
    template <class F>
    static bool hand_out(int status, const run *out, const thresh_fed &fed, F &on_run, const char *bad) {
        for (std::uint64_t i = 0; i < fed.runs; ++i) on_run(out[i]);
        if (status == THRESH_TRACKER_INVALID) throw std::invalid_argument(bad);
        return status == THRESH_TRACKER_FULL;
    }
    template <class F>
    void feed_all(const float *samples, std::uint64_t n, std::span<const std::uint64_t> kept, F &on_run) {
        thresh_tracker *h = checked();
        for (;;) {
            run out[batch];
            thresh_fed fed{};
            const int status = thresh_tracker_feed(h, samples, n, kept.data(), kept.size(), out, batch, &fed);
            if (!hand_out(status, out, fed, on_run,
                          "thresh_cpp::tracker::feed: kept numbers out of order or not among the samples, "
                          "or a stream past 2^64 - 1 samples"))
                return;
            if (samples) samples += 2 * fed.samples;
            n -= fed.samples;
            kept = kept.subspan(fed.kept);
        }
    }
    template <class F>
    void scan_all(thresh_scanner *with, std::span<const sample> samples, float threshold, F &on_run) {
        thresh_tracker *h = checked();
        for (;;) {
            run out[batch];
            thresh_fed fed{};
            const int status = thresh_tracker_scan(h, with, reinterpret_cast<const float *>(samples.data()),
                                                   samples.size(), threshold, out, batch, &fed);
            if (!hand_out(status, out, fed, on_run, "thresh_cpp::tracker::scan: a stream past 2^64 - 1 samples"))
                return;
            samples = samples.subspan(fed.samples);
        }
    }

    thresh_tracker *handle_;
};

// Keeps the samples of stored components, numbered first, first + 1, ...; the
// values come back converted. Otherwise as detect() on complex samples: each
// sample read once through the scanner's staging, outputs checked.
inline stream_kept_samples detect(components samples, float threshold, scanner &with, std::span<sample> values,
                          std::span<std::uint64_t> indices, std::uint64_t first = 0) {
    if (!with.get()) throw std::logic_error("thresh_cpp::detect: with a moved-from scanner");
    return detail::scan(with.get(), samples.data(), samples.size(), samples.size_bytes(), samples.format(),
                        threshold, values, indices, first);
}

// The same without a scanner: no heap at all, each sample read twice.
inline stream_kept_samples detect(components samples, float threshold, std::span<sample> values,
                          std::span<std::uint64_t> indices, std::uint64_t first = 0) {
    return detail::scan(nullptr, samples.data(), samples.size(), samples.size_bytes(), samples.format(), threshold,
                        values, indices, first);
}

// The datatype SigMF calls `name`, such as "ci16_le". Throws
// std::invalid_argument for a real datatype ("rf32_le": only complex
// recordings are read) or an unknown name (the message lists those read), in
// the words thresh-detect and the Python package use.
inline thresh_datatype datatype(std::string_view name) {
    char z[16] = {};  // every name is shorter; a longer one is unknown
    if (name.size() < sizeof z) name.copy(z, name.size());
    const int d = name.size() < sizeof z && name.find('\0') == name.npos ? thresh_datatype_from_name(z)
                                                                         : THRESH_DATATYPE_UNKNOWN;
    if (d >= 0) return thresh_datatype(d);
    std::string quoted(name);  // printable, so the message stays one line
    for (char &c : quoted)
        if (c < ' ' || c > '~') c = '?';
    if (d == THRESH_DATATYPE_REAL)
        throw std::invalid_argument("thresh_cpp::datatype: datatype \"" + quoted +
                                    "\" is real (only complex recordings are read)");
    throw std::invalid_argument("thresh_cpp::datatype: datatype \"" + quoted + "\" is not read (datatypes read: " +
                                thresh_datatype_names() + ")");
}

// Converts the samples of `datatype` stored in `stored` to `out` by the rule
// in <thresh/thresh.h> and returns the converted ones, out.first(n). Throws
// std::invalid_argument for a value that is not a datatype, bytes that are not
// a whole number of samples, or storage that overlaps, and std::length_error
// when `out` has no room for every sample.
inline std::span<sample> convert(thresh_datatype datatype, std::span<const std::byte> stored,
                                 std::span<sample> out) {
    const std::size_t bytes = thresh_datatype_bytes(datatype);
    if (bytes == 0) throw std::invalid_argument("thresh_cpp::convert: not a datatype");
    if (stored.size() % bytes)
        throw std::invalid_argument(std::string("thresh_cpp::convert: ") + std::to_string(stored.size()) +
                                    " bytes are not a whole number of " + thresh_datatype_name(datatype) +
                                    " samples");
    const std::size_t n = stored.size() / bytes;
    if (out.size() < n) throw std::length_error("thresh_cpp::convert: the output is shorter than the samples");
    if (detail::overlap(out.data(), n * sizeof(sample), stored.data(), stored.size()))
        throw std::invalid_argument("thresh_cpp::convert: the output overlaps the stored samples");
    thresh_convert(datatype, stored.data(), n, reinterpret_cast<float *>(out.data()));
    return out.first(n);
}

}  // namespace thresh_cpp

#endif  // THRESH_THRESH_HPP
