// The `thresh` Python module: the block drivers, a streaming detector and the
// run tracker for callers holding numpy arrays.
//
// Every call validates its input strictly (dtype, byte order, shape, length,
// contiguity, alignment) and never casts: a silent cast would hide a caller's
// mistake and change which bits reach the library. detect also reads samples as
// recordings store them (integers, doubles, big-endian), which the dtype names
// and the library's one conversion rule turns into floats. The library runs
// with the GIL released, into heap buffers that belong to this call; only once
// the GIL is held again are they handed to numpy. The block functions fill
// worst-case buffers; detect below 32 MiB counts first and allocates its
// results once at their final size, and from 32 MiB scans once into reserved
// worst-case address space. Either way no write can leave the buffers if
// another thread changes the input during the call.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sys/mman.h>
#include <thresh/thresh.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

constexpr std::size_t kBlock = THRESH_BLOCK_LEN;

struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
// malloc'd so that a large result can be shrunk in place with realloc and
// handed to numpy without a copy.
template <class T> using Buffer = std::unique_ptr<T[], FreeDeleter>;

template <class T> Buffer<T> allocate(std::size_t n) {
  void *p = std::malloc(std::max<std::size_t>(n, 1) * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return Buffer<T>(static_cast<T *>(p));
}

// Results at least this large are aligned to and advised for transparent huge
// pages: a fresh 4 KiB page costs far more to fault in than a 4 KiB share of a
// huge page (numpy advises its own large arrays the same way).
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Room for exactly n elements, for a result handed to numpy as it is.
template <class T> Buffer<T> allocate_result(std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kHugePage) return allocate<T>(n);
  const std::size_t whole = round_up(bytes, kHugePage);
  void *p = nullptr;
  if (posix_memalign(&p, kHugePage, whole) != 0) throw std::bad_alloc();
  madvise(p, whole, MADV_HUGEPAGE);  // advice only: small pages serve where it is refused
  return Buffer<T>(static_cast<T *>(p));
}

// Anonymous memory reserved for a worst-case result: address space only, so
// the pages the scan never writes cost nothing, and trimmed to the result
// afterwards. This lets a large detect read its input once and still hand
// numpy arrays of exactly the result's size, without a copy or a growth.
struct reservation {
  char *base = nullptr;
  std::size_t bytes = 0;  // mapped from base
  reservation() = default;
  reservation(const reservation &) = delete;
  reservation &operator=(const reservation &) = delete;
  ~reservation() {
    if (base != nullptr) munmap(base, bytes);
  }
  // Maps at least `want` bytes at a huge-page boundary; false when the system says no.
  bool map(std::size_t want) {
    const std::size_t whole = round_up(want, kHugePage);
    void *p = mmap(nullptr, whole + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return false;
    char *raw = static_cast<char *>(p);
    base = reinterpret_cast<char *>(round_up(reinterpret_cast<std::uintptr_t>(raw), kHugePage));
    if (base != raw) munmap(raw, std::size_t(base - raw));
    if (base + whole != raw + whole + kHugePage) munmap(base + whole, std::size_t(raw + kHugePage - base));
    bytes = whole;
    madvise(base, bytes, MADV_HUGEPAGE);  // advice only, as above
    return true;
  }
  // Gives the pages past the first `used` bytes back to the system.
  void trim(std::size_t used) {
    const std::size_t keep = std::max(round_up(used, kPage), kPage);
    if (keep < bytes) munmap(base + keep, bytes - keep);
    bytes = std::min(bytes, keep);
  }
};

// A numpy array of `count` elements at the start of `r`, which it then owns. Needs the GIL.
template <class E> py::array_t<E> adopt(std::unique_ptr<reservation> r, std::size_t count) {
  const auto *data = reinterpret_cast<const E *>(r->base);
  py::capsule owner(r.get(), [](void *p) { delete static_cast<reservation *>(p); });
  (void)r.release();
  return py::array_t<E>(static_cast<py::ssize_t>(count), data, owner);
}

// This thread's scanner, made on its first detect and freed when the thread
// ends: a scanner serves one call at a time, and detect runs without the GIL.
// nullptr while memory is short; the scan then runs without one.
thresh_scanner *thread_scanner() {
  struct holder {
    thresh_scanner *scanner = nullptr;
    ~holder() { thresh_scanner_free(scanner); }
  };
  thread_local holder held;
  if (held.scanner == nullptr) held.scanner = thresh_scanner_new();
  return held.scanner;
}

// A numpy array owning `buf`, which holds exactly `count` elements. Needs the GIL.
template <class E, class T> py::array_t<E> adopt(Buffer<T> buf, std::size_t count) {
  const auto *data = reinterpret_cast<const E *>(buf.get());
  py::capsule owner(buf.get(), [](void *p) { std::free(p); });
  (void)buf.release();
  return py::array_t<E>(static_cast<py::ssize_t>(count), data, owner);
}

// Results below this size are copied into a fresh numpy array and the scratch
// is freed at once; above it the scratch is shrunk in place and becomes the
// array's memory, which spares a copy of up to 12 MiB per block. At 1 MiB,
// thresh and thresh2 took 15-25% longer at 5-20% kept, calls that keep their
// results included (the copies' own pages are fresh too).
constexpr std::size_t kAdoptBytes = std::size_t{256} << 10;

// A numpy array of `count` elements of type E from a scratch buffer of T that
// holds them at its start. Needs the GIL.
template <class E, class T> py::array_t<E> to_numpy(Buffer<T> buf, std::size_t count) {
  const std::size_t bytes = count * sizeof(E);
  if (bytes < kAdoptBytes) {
    py::array_t<E> out(static_cast<py::ssize_t>(count));
    if (bytes != 0) std::memcpy(static_cast<void *>(out.mutable_data()), buf.get(), bytes);
    return out;
  }
  // Shrinking never fails in practice; if it did, the larger block is still valid.
  if (void *p = std::realloc(buf.get(), bytes)) {
    (void)buf.release();
    buf.reset(static_cast<T *>(p));
  }
  const auto *data = reinterpret_cast<const E *>(buf.get());
  py::capsule owner(buf.get(), [](void *p) { std::free(p); });
  (void)buf.release();
  return py::array_t<E>(static_cast<py::ssize_t>(count), data, owner);
}

struct Samples {
  const float *data;  // interleaved x, y
  std::size_t count;  // samples
};

// Looked up once at import: a function-local static would be initialised on
// first call, and an import inside it may release the GIL to another thread
// that then waits on the static's guard while holding the GIL.
py::handle masked_array_type;

std::string describe_shape(const py::array &a) {
  return py::str(a.attr("shape")).cast<std::string>();
}

// The block of samples `obj` (exactly THRESH_BLOCK_LEN), or TypeError / ValueError saying what was expected.
Samples checked_samples(py::handle obj, const char *fn) {
  const std::string who = std::string(fn) + "(): samples ";
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(who + "must be a numpy array of dtype complex64 (or float32 of shape (n, 2)), got " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  // The mask would be ignored, which would keep samples the caller masked out.
  if (py::isinstance(obj, masked_array_type))
    throw py::type_error(who + "must be a plain numpy array, not a masked array; pass a.filled(0) or a.data");
  const auto a = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dt = a.dtype();
  std::size_t n = 0;
  if (dt.equal(py::dtype::of<std::complex<float>>())) {
    if (a.ndim() != 1)
      throw py::value_error(who + "of dtype complex64 must be one-dimensional, got shape " + describe_shape(a));
    n = static_cast<std::size_t>(a.shape(0));
  } else if (dt.equal(py::dtype::of<float>())) {
    if (a.ndim() != 2 || a.shape(1) != 2)
      throw py::value_error(who + "of dtype float32 must have shape (n, 2) of (x, y) pairs, got shape " +
                            describe_shape(a));
    n = static_cast<std::size_t>(a.shape(0));
  } else {
    throw py::type_error(who + "must have dtype complex64 in native byte order (or float32 of shape (n, 2)), got " +
                         py::str(static_cast<py::handle>(dt)).cast<std::string>());
  }
  if (n != kBlock)
    throw py::value_error(who + "must hold exactly " + std::to_string(kBlock) + " samples, got " +
                          std::to_string(n));
  if (!(a.flags() & py::array::c_style))
    throw py::value_error(who + "must be C-contiguous (use numpy.ascontiguousarray to copy)");
  // Contiguous, so the start's alignment is every sample's; an empty array is read nowhere.
  if (n != 0 && reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) != 0)
    throw py::value_error(who + "must be aligned to 4 bytes (use numpy.require(a, requirements='A') to copy)");
  return {static_cast<const float *>(a.data()), n};
}

// A block's int64 sample numbers, from a driver's 32-bit ones written to the upper half and widened
// in place from the front: number m's int64 ends at byte 8m + 8, before number m + 1 at 4K + 4m + 4.
struct BlockNumbers {
  Buffer<int64_t> wide;  // room for a block of int64 numbers
  uint32_t *local() { return reinterpret_cast<uint32_t *>(wide.get() + kBlock / 2); }

  // Widens the first `count` numbers through a copy, so no load of a number follows a store over it.
  void widen(std::size_t count) {
    constexpr std::size_t stretch = 1024;
    uint32_t part[stretch];
    for (std::size_t m = 0; m < count; m += stretch) {
      const std::size_t n = std::min(stretch, count - m);
      std::memcpy(part, local() + m, n * sizeof(uint32_t));
      std::copy_n(part, n, wide.get() + m);
    }
  }
};

// The first `count` numbers as a new numpy array: small results are widened straight into it, in
// place of the copy they would get anyway, large ones in place and adopted. Needs the GIL.
py::array_t<int64_t> to_numpy(BlockNumbers numbers, std::size_t count) {
  if (count * sizeof(int64_t) < kAdoptBytes) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(count));
    std::copy_n(numbers.local(), count, out.mutable_data());
    return out;
  }
  {
    py::gil_scoped_release nogil;
    numbers.widen(count);
  }
  return to_numpy<int64_t>(std::move(numbers.wide), count);
}

using BlockDriver = uint32_t (*)(const float *, float *, uint32_t *, float);

py::tuple run_block(py::handle samples, float threshold, BlockDriver driver, const char *fn) {
  const Samples in = checked_samples(samples, fn);
  Buffer<float> values;
  BlockNumbers indices;
  std::size_t count = 0;
  {
    py::gil_scoped_release nogil;
    values = allocate<float>(2 * kBlock);
    indices.wide = allocate<int64_t>(kBlock);
    count = driver(in.data, values.get(), indices.local(), threshold);
    // The driver never reports more than a block; clamp anyway rather than read past the scratch.
    count = std::min(count, kBlock);
  }
  auto v = to_numpy<std::complex<float>>(std::move(values), count);
  auto i = to_numpy(std::move(indices), count);
  return py::make_tuple(std::move(v), std::move(i));
}

// ---- Stored samples: every dtype detect() reads -------------------------------

constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The datatype numpy's `dt` stores, read as components (a complex dtype as its
// two parts), as thresh_datatype_from_name spells it: "ci16_le", "cu8", ...;
// THRESH_DATATYPE_UNKNOWN for a dtype no datatype stores.
int datatype_of(const py::dtype &dt) {
  char kind = dt.kind();
  auto bytes = static_cast<std::size_t>(dt.itemsize());
  if (kind == 'c') kind = 'f', bytes /= 2;
  if ((kind != 'f' && kind != 'i' && kind != 'u') || bytes == 0 || bytes > 8) return THRESH_DATATYPE_UNKNOWN;
  std::string name = std::string("c") + kind + std::to_string(8 * bytes);
  if (bytes > 1) {
    const char order = dt.byteorder();
    name += order == '>' || (order != '<' && kHostBig) ? "_be" : "_le";
  }
  return thresh_datatype_from_name(name.c_str());
}

// The datatype of the same components in this host's byte order; `swap` says
// whether that is another one (its values are then byte-swapped on reading).
thresh_datatype host_order(thresh_datatype d, bool &swap) {
  std::string name = thresh_datatype_name(d);
  const std::size_t suffix = name.size() - 3;
  swap = name.size() > 3 && name.compare(suffix, 3, kHostBig ? "_le" : "_be") == 0;
  if (swap) name.replace(suffix, 3, kHostBig ? "_be" : "_le");
  return thresh_datatype(thresh_datatype_from_name(name.c_str()));
}

// A numpy array of samples as detect() reads it: sample k's components x and y
// are at data + k * sample_stride and component_stride bytes further.
struct Stored {
  thresh_datatype datatype;      // in this host's byte order: what the samples are once swapped
  int format;                    // the scanner's direct format for that datatype, or -1
  bool swap;                     // the components are stored in the other byte order
  const char *data;
  std::size_t count;             // samples
  std::size_t component_bytes;   // 1, 2, 4 or 8
  py::ssize_t sample_stride;     // bytes, any sign
  py::ssize_t component_stride;  // bytes, any sign
  // The components lie one after another from data on.
  bool contiguous() const {
    return sample_stride == py::ssize_t(2 * component_bytes) && component_stride == py::ssize_t(component_bytes);
  }
  // The samples lie as `datatype` stores them, from data on: read in place.
  bool packed() const { return contiguous() && !swap; }
};

constexpr const char *kDtypes =
    "complex64 or complex128 (one-dimensional), or components (x, y) of uint8, int8, int16, uint16, int32, "
    "uint32, float32 or float64, interleaved or of shape (n, 2), in either byte order";

// The samples of `obj` for detect(), or TypeError / ValueError saying what was expected.
// complex64 and float32 in host order are read in place by the library: C-contiguous and
// aligned, as checked_samples says. Every other dtype is read with any strides.
Stored checked_stored(py::handle obj, const char *fn) {
  const std::string who = std::string(fn) + "(): samples ";
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(who + "must be a numpy array of dtype " + kDtypes + ", got " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  if (py::isinstance(obj, masked_array_type))
    throw py::type_error(who + "must be a plain numpy array, not a masked array; pass a.filled(0) or a.data");
  const auto a = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dt = a.dtype();
  const auto dtype_name = [&] { return py::str(static_cast<py::handle>(dt)).cast<std::string>(); };
  const int d = datatype_of(dt);
  if (d < 0) throw py::type_error(who + "must have dtype " + kDtypes + ", got " + dtype_name());
  bool swap = false;
  const thresh_datatype host = host_order(thresh_datatype(d), swap);
  Stored s{host, thresh_datatype_format(host), swap, static_cast<const char *>(a.data()), 0,
           thresh_datatype_bytes(host) / 2, 0, 0};
  const auto item = static_cast<py::ssize_t>(a.itemsize());
  if (dt.kind() == 'c') {
    if (a.ndim() != 1)
      throw py::value_error(who + "of dtype " + dtype_name() + " must be one-dimensional, got shape " +
                            describe_shape(a));
    s.count = static_cast<std::size_t>(a.shape(0));
    s.sample_stride = a.strides(0);
    s.component_stride = item / 2;
  } else if (a.ndim() == 2 && a.shape(1) == 2) {
    s.count = static_cast<std::size_t>(a.shape(0));
    s.sample_stride = a.strides(0);
    s.component_stride = a.strides(1);
  } else if (a.ndim() == 1) {
    if (a.shape(0) % 2 != 0)
      throw py::value_error(std::string(fn) + "(): one-dimensional samples of dtype " + dtype_name() +
                            " interleave x and y, so they need an even length, got " + std::to_string(a.shape(0)));
    s.count = static_cast<std::size_t>(a.shape(0) / 2);
    s.sample_stride = 2 * a.strides(0);
    s.component_stride = a.strides(0);
  } else {
    throw py::value_error(who + "of dtype " + dtype_name() +
                          " must be one-dimensional (x, y interleaved) or have shape (n, 2) of (x, y) pairs, "
                          "got shape " + describe_shape(a));
  }
  if (s.format == THRESH_CF32 && !s.swap) {
    // Read in place, as today: the library's float loads need both.
    if (!(a.flags() & py::array::c_style))
      throw py::value_error(who + "must be C-contiguous (use numpy.ascontiguousarray to copy)");
    if (s.count != 0 && reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) != 0)
      throw py::value_error(who + "must be aligned to 4 bytes (use numpy.require(a, requirements='A') to copy)");
  }
  // Among equal strides, a C-contiguous array's are the packed ones; a single sample's stride is never used.
  if (s.count <= 1 && (a.flags() & py::array::c_style)) s.sample_stride = py::ssize_t(2 * s.component_bytes);
  return s;
}

// v with its bytes in the other order; shifts and masks, which vectorise without SSSE3.
template <class T> T swapped(T v) {
  if constexpr (sizeof(T) == 2) return T(v << 8 | v >> 8);
  if constexpr (sizeof(T) == 4) {
    v = (v & 0x00ff00ffu) << 8 | (v >> 8 & 0x00ff00ffu);
    return v << 16 | v >> 16;
  }
  if constexpr (sizeof(T) == 8) {
    v = (v & 0x00ff00ff00ff00ffull) << 8 | (v >> 8 & 0x00ff00ff00ff00ffull);
    v = (v & 0x0000ffff0000ffffull) << 16 | (v >> 16 & 0x0000ffff0000ffffull);
    return v << 32 | v >> 32;
  }
  return v;
}

// Copies samples [at, at + n) of `in` to `to`, packed as its datatype stores them
// (byte-swapped where `in` holds them in the other order).
template <class T> void gather_as(const Stored &in, std::size_t at, std::size_t n, unsigned char *to) {
  const char *p = in.data + static_cast<py::ssize_t>(at) * in.sample_stride;
  T x, y;
  if (in.contiguous()) {  // only swapped: one pass over the components
    for (std::size_t i = 0; i < 2 * n; ++i) {
      std::memcpy(&x, p + i * sizeof(T), sizeof(T));
      x = swapped(x);
      std::memcpy(to + i * sizeof(T), &x, sizeof(T));
    }
    return;
  }
  for (std::size_t k = 0; k < n; ++k, p += in.sample_stride) {
    std::memcpy(&x, p, sizeof(T));
    std::memcpy(&y, p + in.component_stride, sizeof(T));
    if (in.swap) x = swapped(x), y = swapped(y);
    std::memcpy(to + 2 * k * sizeof(T), &x, sizeof(T));
    std::memcpy(to + (2 * k + 1) * sizeof(T), &y, sizeof(T));
  }
}

void gather(const Stored &in, std::size_t at, std::size_t n, unsigned char *to) {
  switch (in.component_bytes) {
    case 1: return gather_as<uint8_t>(in, at, n, to);
    case 2: return gather_as<uint16_t>(in, at, n, to);
    case 4: return gather_as<uint32_t>(in, at, n, to);
    default: return gather_as<uint64_t>(in, at, n, to);
  }
}

// Samples per piece of a piecewise scan: 512 KiB converted, within the L2 cache,
// and short enough that the scanner runs it on the calling thread, which also
// converts: waking the team for every piece costs more than it gains on a loaded machine.
constexpr std::size_t kPiece = std::size_t{1} << 16;

// Reused buffers for piecewise reads: samples gathered from strides, and converted.
struct Pieces {
  Buffer<unsigned char> gathered;
  Buffer<float> converted;
};

// Samples [at, at + n) of `in` (n at most kPiece) packed as its datatype stores
// them: in place where they lie so, gathered (and swapped) into `p` otherwise.
const void *packed_piece(const Stored &in, std::size_t at, std::size_t n, Pieces &p) {
  if (in.packed()) return in.data + static_cast<py::ssize_t>(at) * in.sample_stride;
  // Room for the widest components, so that a Detector's buffers serve any datatype it is fed.
  if (!p.gathered) p.gathered = allocate<unsigned char>(kPiece * 2 * sizeof(uint64_t));
  gather(in, at, n, p.gathered.get());
  return p.gathered.get();
}

// Samples [at, at + n) of `in` (n at most kPiece) converted to cf32 into `p`.
const float *converted_piece(const Stored &in, std::size_t at, std::size_t n, Pieces &p) {
  const void *stored = packed_piece(in, at, n, p);
  if (!p.converted) p.converted = allocate<float>(2 * kPiece);
  thresh_convert(in.datatype, stored, n, p.converted.get());
  return p.converted.get();
}

// Samples [at, at + n) of `in` as the scanner reads them, and their format:
// packed in a direct format, or converted to cf32 into `p`.
std::pair<const void *, thresh_format> piece(const Stored &in, std::size_t at, std::size_t n, Pieces &p) {
  if (in.format >= 0) return {packed_piece(in, at, n, p), thresh_format(in.format)};
  return {converted_piece(in, at, n, p), THRESH_CF32};
}

// Scans `in` a piece at a time into outputs with room for every sample; returns the kept count.
uint64_t scan_pieces(const Stored &in, uint64_t first, float threshold, float *values, uint64_t *indices) {
  Pieces p;
  uint64_t kept = 0;
  for (std::size_t at = 0; at < in.count; at += kPiece) {
    const std::size_t n = std::min(kPiece, in.count - at);
    const auto [samples, format] = piece(in, at, n, p);
    kept += thresh_scan_format_bounded(thread_scanner(), samples, n, first + at, format, threshold,
                                       in.count - kept, values + 2 * kept, indices + kept);
  }
  return kept;
}

// Inputs at least this large are scanned into reservations: well past the
// caches, a count before the scan would cost a whole second read from memory.
// Below it the count leaves the samples in the cache for the scan, which costs
// less than mapping, faulting in and trimming reservations (measured on one block).
constexpr std::size_t kReserveFrom = std::size_t{32} << 20;  // bytes of samples as cf32

py::tuple detect(py::handle samples, float threshold, int64_t start) {
  const Stored in = checked_stored(samples, "detect");
  if (in.count != 0 && start > INT64_MAX - static_cast<int64_t>(in.count - 1))
    throw py::value_error("detect(): start + len(samples) - 1 must fit in int64, got start=" +
                          std::to_string(start) + " for " + std::to_string(in.count) + " samples");
  // Two's complement: start + k as an unsigned sum is the int64 start + k.
  const auto first = static_cast<uint64_t>(start);
  // Packed samples of a direct format are read in place; the rest a piece at a time.
  const bool in_place = in.format >= 0 && in.packed();
  const auto format = thresh_format(in.format);
  auto reserved_values = std::make_unique<reservation>(), reserved_indices = std::make_unique<reservation>();
  Buffer<float> values;
  Buffer<int64_t> indices;
  uint64_t kept = 0, scanned = 0;
  bool reserved = false;
  {
    py::gil_scoped_release nogil;
    reserved = 8 * in.count >= kReserveFrom && reserved_values->map(8 * in.count) &&
               reserved_indices->map(8 * in.count);
    if (reserved) {
      // Room for every sample: the count can come from the scan itself.
      auto *v = reinterpret_cast<float *>(reserved_values->base);
      auto *i = reinterpret_cast<uint64_t *>(reserved_indices->base);
      kept = scanned = in_place ? thresh_scan_format_bounded(thread_scanner(), in.data, in.count, first, format,
                                                             threshold, in.count, v, i)
                                : scan_pieces(in, first, threshold, v, i);
      reserved_values->trim(8 * kept);
      reserved_indices->trim(8 * kept);
    } else if (in_place) {
      kept = thresh_count_format(in.data, in.count, format, threshold);
      values = allocate_result<float>(2 * kept);
      indices = allocate_result<int64_t>(kept);
      scanned = thresh_scan_format_bounded(thread_scanner(), in.data, in.count, first, format, threshold, kept,
                                           values.get(), reinterpret_cast<uint64_t *>(indices.get()));
    } else {
      // Counting first would convert every piece twice: room for every sample instead.
      values = allocate<float>(2 * in.count);
      indices = allocate<int64_t>(in.count);
      kept = scanned = scan_pieces(in, first, threshold, values.get(), reinterpret_cast<uint64_t *>(indices.get()));
    }
  }
  if (reserved)
    return py::make_tuple(adopt<std::complex<float>>(std::move(reserved_values), kept),
                          adopt<int64_t>(std::move(reserved_indices), kept));
  if (scanned != kept) throw std::runtime_error("detect(): the samples changed while detect() read them");
  auto v = to_numpy<std::complex<float>>(std::move(values), kept);
  auto i = to_numpy<int64_t>(std::move(indices), kept);
  return py::make_tuple(std::move(v), std::move(i));
}

// The samples of any array detect() takes, converted to a new complex64 array.
py::array_t<std::complex<float>> convert(py::handle samples) {
  const Stored in = checked_stored(samples, "_convert");
  py::array_t<std::complex<float>> out(static_cast<py::ssize_t>(in.count));
  auto *to = reinterpret_cast<float *>(out.mutable_data());
  {
    py::gil_scoped_release nogil;
    Pieces p;
    for (std::size_t at = 0; at < in.count; at += kPiece) {
      const std::size_t n = std::min(kPiece, in.count - at);
      thresh_convert(in.datatype, packed_piece(in, at, n, p), n, to + 2 * at);
    }
  }
  return out;
}

// The SigMF datatype numpy's `dtype` stores (a complex one as its parts), or None.
py::object datatype_name(const py::dtype &dt) {
  const int d = datatype_of(dt);
  if (d < 0) return py::none();
  return py::str(thresh_datatype_name(thresh_datatype(d)));
}

// ---- Runs: the library's tracker ------------------------------------------

// One run as Detector.feed returns it: a record of the numpy dtype registered at import.
struct RunRecord {
  int64_t start;
  int64_t length;
  double peak_db;
  double mean_db;
};

// 10 log10 of a power, full scale 1.0: 0 gives -inf, NaN stays NaN.
double decibels(double power) { return 10.0 * std::log10(power); }

// A run's length as int64: false when it has none (2^63 samples or more; 0 stands for 2^64).
bool fits_int64(uint64_t length) { return length - 1 < uint64_t{INT64_MAX}; }

struct TrackerDeleter {
  void operator()(thresh_tracker *t) const noexcept { thresh_tracker_free(t); }
};
struct ScannerDeleter {
  void operator()(thresh_scanner *s) const noexcept { thresh_scanner_free(s); }
};

// The state of thresh.Detector: a tracker and a scanner of its own, and run
// buffers grown only when a feed decides more runs than any feed before it.
class Tracker {
 public:
  // `threshold` is not NaN, `start` the number of the stream's first sample (checked by the caller).
  Tracker(float threshold, uint64_t gap, int64_t start)
      : threshold_(threshold), start_(start), tracker_(thresh_tracker_new(gap, static_cast<uint64_t>(start))),
        scanner_(thresh_scanner_new()) {
    if (!tracker_) throw std::bad_alloc();  // no scanner is fine: the scan then runs without one
  }

  // The runs the samples decide, scanned without the GIL.
  py::array_t<RunRecord> feed(py::handle samples) {
    claim("feed");
    if (!tracker_) throw py::value_error("Detector.feed(): the detector is closed");
    const Stored in = checked_stored(samples, "Detector.feed");
    // Numbers up to INT64_MAX: the last one's position in the stream is `room`.
    const uint64_t room = uint64_t{INT64_MAX} - static_cast<uint64_t>(start_);
    if (in.count != 0 && (fed_ > room || in.count - 1 > room - fed_))
      throw py::value_error("Detector.feed(): sample numbers must fit in int64, but " + std::to_string(in.count) +
                            " samples from number " + next_text() + " pass 2^63 - 1");
    const Busy busy(busy_);
    std::size_t count = 0;
    {
      py::gil_scoped_release nogil;
      if (in.format == THRESH_CF32 && !in.swap) {
        count = scan(reinterpret_cast<const float *>(in.data), in.count, 0);
      } else {
        // The tracker reads floats: other datatypes are converted a piece at a time.
        for (std::size_t at = 0; at < in.count; at += kPiece) {
          const std::size_t n = std::min(kPiece, in.count - at);
          count = scan(converted_piece(in, at, n, pieces_), n, count);
        }
      }
    }
    return records(count);
  }

  // Ends the open run and releases the tracker and scanner; later calls give no runs.
  py::array_t<RunRecord> close() {
    claim("close");
    std::size_t count = 0;
    if (tracker_ && thresh_tracker_finish(tracker_.get(), runs_.data())) count = 1;
    tracker_.reset();
    scanner_.reset();
    return records(count);
  }

  float threshold() const { return threshold_; }
  uint64_t fed() const { return fed_; }
  bool closed() const { return !tracker_; }

 private:
  // Marks a call in progress for as long as it lives; the GIL guards the flag.
  struct Busy {
    bool &flag;
    explicit Busy(bool &f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
  };

  // Refuses a second call while another thread's feed runs without the GIL: a tracker serves one at a time.
  void claim(const char *fn) const {
    if (busy_) throw std::runtime_error(std::string("Detector.") + fn + "(): another thread is feeding this detector");
  }

  std::string next_text() const {
    return py::str(py::int_(start_) + py::int_(fed_)).cast<std::string>();
  }

  // Feeds n samples (interleaved floats), adding their runs to runs_ after the first `count`
  // and growing it whenever the tracker stops for room; returns the runs held now.
  std::size_t scan(const float *at, uint64_t n, std::size_t count) {
    uint64_t left = n;
    for (;;) {
      if (count == runs_.size()) runs_.resize(std::max<std::size_t>(64, 2 * runs_.size()));
      thresh_fed fed{};
      const int status = thresh_tracker_scan(tracker_.get(), scanner_.get(), at, left, threshold_,
                                             runs_.data() + count, runs_.size() - count, &fed);
      count += fed.runs;
      fed_ += fed.samples;
      left -= fed.samples;
      if (fed.samples != 0) at += 2 * fed.samples;
      if (status == THRESH_TRACKER_DONE) return count;
      // Arguments were checked above, so only _FULL remains: the rest goes in after the buffer grows.
      if (status != THRESH_TRACKER_FULL) throw std::runtime_error("Detector.feed(): the run tracker refused the samples");
    }
  }

  // runs_[0 .. count-1] as a new numpy array. Needs the GIL.
  py::array_t<RunRecord> records(std::size_t count) {
    py::array_t<RunRecord> out(static_cast<py::ssize_t>(count));
    RunRecord *rec = out.mutable_data();
    for (std::size_t i = 0; i < count; ++i) {
      const thresh_run &r = runs_[i];
      // Unreachable before 2^63 samples have been fed; said rather than wrapped.
      if (!fits_int64(r.length)) throw py::value_error("Detector: a run is longer than 2^63 - 1 samples");
      rec[i] = {static_cast<int64_t>(r.start), static_cast<int64_t>(r.length), decibels(r.peak), decibels(r.mean)};
    }
    return out;
  }

  float threshold_;
  int64_t start_;
  uint64_t fed_ = 0;  // samples fed so far
  bool busy_ = false;
  std::unique_ptr<thresh_tracker, TrackerDeleter> tracker_;
  std::unique_ptr<thresh_scanner, ScannerDeleter> scanner_;
  std::vector<thresh_run> runs_ = std::vector<thresh_run>(1);  // room for close()'s run from the start
  Pieces pieces_;  // kept for the next feed: converted once, its pages stay faulted in
};

// thresh.runs on the tracker: kept numbers fed without their samples. `kept` is
// strictly ascending and `gap` in range (checked by the caller).
py::tuple runs_of(const py::array_t<int64_t, py::array::c_style> &kept_array, uint64_t gap) {
  const auto *kept = reinterpret_cast<const uint64_t *>(kept_array.data());
  const auto m = static_cast<uint64_t>(kept_array.size());
  std::vector<int64_t> starts, lengths;
  {
    py::gil_scoped_release nogil;
    const auto add = [&](const thresh_run &r) {
      if (!fits_int64(r.length)) throw py::value_error("runs(): a run is longer than 2^63 - 1 samples");
      starts.push_back(static_cast<int64_t>(r.start));
      lengths.push_back(static_cast<int64_t>(r.length));
    };
    if (m != 0) {
      const std::unique_ptr<thresh_tracker, TrackerDeleter> t(thresh_tracker_new(gap, kept[0]));
      if (!t) throw std::bad_alloc();
      // A stream holds at most 2^64 - 1 samples: when the numbers span 2^64, the last sample is left out.
      const uint64_t span = kept[m - 1] - kept[0];
      const bool whole = span == UINT64_MAX;
      uint64_t left = whole ? span : span + 1, at = 0;
      const uint64_t count = whole ? m - 1 : m;
      thresh_run out[256];
      for (;;) {
        thresh_fed fed{};
        const int status = thresh_tracker_feed(t.get(), nullptr, left, kept + at, count - at, out, 256, &fed);
        std::for_each(out, out + fed.runs, add);
        at += fed.kept;
        left -= fed.samples;
        if (status == THRESH_TRACKER_DONE) break;
        if (status != THRESH_TRACKER_FULL) throw std::runtime_error("runs(): the run tracker refused the numbers");
      }
      thresh_run last{};
      if (whole) {
        // A run still open one sample before the last number is within reach of it, so it joins.
        if (thresh_tracker_finish(t.get(), &last))
          last.length = kept[m - 1] - last.start + 1;
        else
          last = {kept[m - 1], 1, 0.0, 0.0};
        add(last);
      } else if (thresh_tracker_finish(t.get(), &last)) {
        add(last);
      }
    }
  }
  py::array_t<int64_t> s(static_cast<py::ssize_t>(starts.size())), l(static_cast<py::ssize_t>(lengths.size()));
  std::copy(starts.begin(), starts.end(), s.mutable_data());
  std::copy(lengths.begin(), lengths.end(), l.mutable_data());
  return py::make_tuple(std::move(s), std::move(l));
}

constexpr const char *kModuleDoc = R"doc(Exact threshold detection on complex64 samples.

A sample z = x + iy is kept when, in single precision with every product and
the sum rounded separately, x*x + y*y > t*t (t squared in single precision too),
which is exactly the numpy float32 expression

    (z.real * z.real + z.imag * z.imag) > np.float32(t) * np.float32(t)

A NaN component is never kept; -0.0 and every other value come back bit for bit.

thresh() and thresh2() take one block of BLOCK_LEN (1,048,576) samples; detect()
takes any number; all three number samples in int64. Samples are a C-contiguous,
aligned numpy array of dtype complex64, or float32 of shape (n, 2) holding (x, y)
pairs; detect() and Detector.feed() also take the stored datatypes of recordings
(uint8 for cu8, int16 for ci16, ...), converted by one rule (see detect). Nothing is cast behind
the caller's back: any other array raises TypeError or ValueError.
The GIL is released while the library runs, so several Python threads can
detect at once; each call also uses the OpenMP threads of the library
(OMP_NUM_THREADS).
)doc";

constexpr const char *kThreshDoc = R"doc(thresh(samples, threshold) -> (values, indices)

Keeps the samples of one block whose magnitude exceeds `threshold` (only its
square is used, so a negative threshold acts as its magnitude; NaN or a square
that overflows keeps nothing). Reads the block twice and needs no staging memory.

samples:   complex64 array of exactly 1,048,576 samples, or float32 of shape
           (1048576, 2); C-contiguous and aligned.
threshold: float, rounded to float32.

Returns values, a new complex64 array of the kept samples in ascending sample
order, and indices, a new int64 array of their sample numbers (0 to 1,048,575).
Raises TypeError for a wrong type or dtype, ValueError for a wrong shape,
length, layout or alignment.
)doc";

constexpr const char *kThresh2Doc = R"doc(thresh2(samples, threshold) -> (values, indices)

Same arguments, result and errors as thresh(), bit for bit, by the staged
method: the block is read once into 12 MiB of staging buffers that the library
allocates and frees within the call.
)doc";

constexpr const char *kDetectDoc = R"doc(detect(samples, threshold, *, start=0) -> (values, indices)

Keeps the samples of an array of any length whose magnitude exceeds `threshold`,
by the same test as thresh(). Below 32 MiB of samples (4,194,304) it reads them
twice, a count and then the scan, and allocates each result once at its final
size; from 32 MiB on it reads them once, scanning into address space reserved
for every sample and trimmed to the result (when that space is refused, it
counts first as below).

samples:   complex64 array of any length, or float32 of shape (n, 2);
           C-contiguous and aligned. Or samples as recordings store them, of any
           strides: complex64 (big-endian) or complex128, one-dimensional; or
           components of uint8 (cu8), int8 (ci8), int16 (ci16), uint16 (cu16),
           int32 (ci32), uint32 (cu32), float32 (cf32) or float64 (cf64), in
           either byte order, interleaved x, y (one-dimensional, even length) or
           of shape (n, 2). A stored component v becomes the float32 nearest
           (v - offset) * 2^-(bits-1), offset 0 for signed types and
           2^(bits-1) - 1/2 for unsigned ones (cu8: 0 is -0.99609375); float64 is
           rounded to float32; big-endian values are swapped first. uint8, int8
           and int16 in host order are scanned directly; the rest converted in
           pieces into a reused buffer. The result is the same as on the whole
           array converted so.
threshold: float, rounded to float32.
start:     int, the number of samples[0]; the k-th sample is numbered start + k
           (for a part of a longer stream, pass the part's offset in it).

Returns values, a new complex64 array of the kept samples (converted) in
ascending order, and indices, a new int64 array of their numbers start + k.
Raises TypeError for a dtype it does not read and ValueError for a wrong shape
(an odd-length interleaved array included), as thresh() does for complex64
and float32 in host order, except that any length is accepted;
ValueError when start + len(samples) - 1 does not fit in int64, and
RuntimeError when, in a call that counts first, another thread changed the
samples between the count and the scan.
)doc";

}  // namespace

namespace thresh_py { void bind_recording(py::module_ &m); }  // python/ext/recording.cpp

PYBIND11_MODULE(_thresh, m) {
  // The docstrings carry their own signatures, in numpy terms.
  py::options options;
  options.disable_function_signatures();
  m.doc() = kModuleDoc;
  masked_array_type = py::object(py::module_::import("numpy.ma").attr("MaskedArray")).release();
  m.attr("BLOCK_LEN") = py::int_(kBlock);
  m.attr("__version__") = thresh_version();
  m.def(
      "thresh", [](py::handle samples, float threshold) { return run_block(samples, threshold, ::thresh, "thresh"); },
      py::arg("samples"), py::arg("threshold"), kThreshDoc);
  m.def(
      "thresh2",
      [](py::handle samples, float threshold) { return run_block(samples, threshold, ::thresh2, "thresh2"); },
      py::arg("samples"), py::arg("threshold"), kThresh2Doc);
  m.def("_convert", &convert, py::arg("samples"),
        "_convert(samples) -> complex64 array\n\nThe samples of any array detect() takes, converted.");
  m.def("_datatype", &datatype_name, py::arg("dtype"),
        "_datatype(dtype) -> str or None\n\nThe SigMF datatype whose components numpy stores as `dtype`.");
  {
    py::list names;
    for (int d = 0; d < THRESH_DATATYPE_COUNT; ++d) names.append(thresh_datatype_name(thresh_datatype(d)));
    m.attr("_DATATYPES") = py::tuple(names);
  }
  m.def("detect", &detect, py::arg("samples"), py::arg("threshold"), py::kw_only(), py::arg("start") = 0,
        kDetectDoc);
  PYBIND11_NUMPY_DTYPE(RunRecord, start, length, peak_db, mean_db);
  py::class_<Tracker>(m, "_Tracker", "The state behind thresh.Detector; use that instead.")
      .def(py::init<float, uint64_t, int64_t>(), py::arg("threshold"), py::arg("gap"), py::arg("start"))
      .def("feed", &Tracker::feed, py::arg("samples"))
      .def("close", &Tracker::close)
      .def_property_readonly("threshold", &Tracker::threshold)
      .def_property_readonly("fed", &Tracker::fed)
      .def_property_readonly("closed", &Tracker::closed);
  m.def("_runs", &runs_of, py::arg("kept"), py::arg("gap"), "The tracker behind thresh.runs; use that instead.");
  m.def("isa", &thresh_isa, "isa() -> str\n\nThe instruction set the library's kernels run on in this process.");
  thresh_py::bind_recording(m);
}
